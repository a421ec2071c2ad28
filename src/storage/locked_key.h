// Holders for the 32-byte keys of local storage. A LockedKey keeps its bytes alone in
// a page locked against swapping and left out of core dumps, shared by every holder,
// and zeroes them before the memory goes back when the last holder lets go. Key
// bytes never change after construction and are never copied out except on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace bv {

inline constexpr std::size_t kKeyLen = 32;
// A read-only view of 32 key bytes, from a LockedKey or KeyBytes.
using KeyView = std::span<const std::uint8_t, kKeyLen>;

// 32 key bytes on their way into a LockedKey (a derivation's result); zeroed when
// dropped, and the source of a move is zeroed too.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  KeyBytes(KeyBytes&& other) noexcept;
  KeyBytes& operator=(KeyBytes&& other) noexcept;
  ~KeyBytes();

  std::span<std::uint8_t, kKeyLen> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, kKeyLen> span() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

// A shared, read-only key. Copies add a holder; the last holder's release zeroes the
// bytes, unlocks the page and frees it.
class LockedKey {
 public:
  std::span<const std::uint8_t, kKeyLen> bytes() const noexcept;
  // The page lock (mlock) succeeded.
  bool is_memory_locked() const noexcept;
  // The memory is a page of its own (else a heap block of 32 bytes).
  bool is_page() const noexcept;
  // 4096 for a page, 32 for the heap fallback.
  std::size_t allocation_size() const noexcept;
  long holders() const noexcept { return memory_.use_count(); }

  struct Memory;

 private:
  friend LockedKey new_locked_key(std::span<std::uint8_t, kKeyLen> key);
  explicit LockedKey(std::shared_ptr<const Memory> memory) noexcept : memory_(std::move(memory)) {}
  std::shared_ptr<const Memory> memory_;
};

// Copies the key into a fresh locked page (or, when no page can be had, a zeroed heap
// block) and zeroes the source. A refused page lock is not an error: the key stays in
// its unlocked page and one warning is logged per process.
LockedKey new_locked_key(std::span<std::uint8_t, kKeyLen> key);
inline LockedKey new_locked_key(KeyBytes& key) { return new_locked_key(key.span()); }

namespace detail {
// Test seam: called with the key memory after it has been zeroed and before it is
// unlocked and freed, so tests can see that the bytes are gone. Null by default.
using KeyReleaseProbe = void (*)(const std::uint8_t* key, std::size_t size);
void set_key_release_probe(KeyReleaseProbe probe) noexcept;
}  // namespace detail

}  // namespace bv
