#include "storage/locked_key.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "base/log.h"
#include "base/secret.h"

namespace bv {
namespace {

constexpr std::size_t kPageSize = 4096;

std::atomic<detail::KeyReleaseProbe> g_release_probe{nullptr};
std::atomic<bool> g_lock_warning_given{false};

void warn_once(const char* what, int error) {
  if (!g_lock_warning_given.exchange(true)) {
    logger().warn("key memory: {} ({}); keys may be swapped to disk", what, std::strerror(error));
  }
}

}  // namespace

struct LockedKey::Memory {
  std::uint8_t* key = nullptr;
  std::uint16_t size = 0;
  bool locked = false;
  bool page = false;

  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // The release of the last holder: zero, unlock, free.
  ~Memory() {
    wipe_bytes(key, kKeyLen);
    if (auto probe = g_release_probe.load()) probe(key, kKeyLen);
    if (page) {
      if (locked) munlock(key, size);
      munmap(key, size);
    } else {
      std::free(key);
    }
  }
};

KeyBytes::KeyBytes(KeyBytes&& other) noexcept : bytes_(other.bytes_) { wipe_bytes(other.bytes_); }

KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe_bytes(other.bytes_);
  }
  return *this;
}

KeyBytes::~KeyBytes() { wipe_bytes(bytes_); }

std::span<const std::uint8_t, kKeyLen> LockedKey::bytes() const noexcept {
  return std::span<const std::uint8_t, kKeyLen>(memory_->key, kKeyLen);
}
bool LockedKey::is_memory_locked() const noexcept { return memory_->locked; }
bool LockedKey::is_page() const noexcept { return memory_->page; }
std::size_t LockedKey::allocation_size() const noexcept { return memory_->size; }

LockedKey new_locked_key(std::span<std::uint8_t, kKeyLen> key) {
  auto memory = std::make_shared<LockedKey::Memory>();
  void* page = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    madvise(page, kPageSize, MADV_DONTDUMP);
    memory->key = static_cast<std::uint8_t*>(page);
    memory->size = kPageSize;
    memory->page = true;
    memory->locked = mlock(page, kPageSize) == 0;
    if (!memory->locked) warn_once("page lock refused", errno);
  } else {
    warn_once("no page for a key", errno);
    void* block = std::calloc(1, kKeyLen);
    if (block == nullptr) throw std::bad_alloc();
    memory->key = static_cast<std::uint8_t*>(block);
    memory->size = kKeyLen;
  }
  std::memcpy(memory->key, key.data(), kKeyLen);
  wipe_bytes(key);
  return LockedKey(std::move(memory));
}

namespace detail {
void set_key_release_probe(KeyReleaseProbe probe) noexcept { g_release_probe.store(probe); }
}  // namespace detail

}  // namespace bv
