// Streams a 200 MiB attachment into an encrypted blob file and back out, and reports
// throughput and how much resident memory the process grew by (it should stay within
// a few chunk buffers, far under 4 MiB, whatever the size).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "process_memory.h"
#include "storage/blobs.h"
#include "storage/key_derivation.h"

namespace {

constexpr std::uint64_t kSize = 200ull * 1024 * 1024;

using bench::reset_peak;
using bench::status_kib;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const auto dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("brivant-blob-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "big.bvblob";
  std::array<std::uint8_t, bv::kKeyLen> db{};
  db.fill(7);
  const bv::KeyBytes key = bv::derive_blob_key(db);

  // Deterministic content, produced on the fly and checked on the way back.
  std::uint64_t produced = 0;
  auto source = [&](std::span<std::uint8_t> buffer) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kSize - produced));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>((produced + i) * 2654435761u >> 24);
    produced += n;
    return n;
  };

  reset_peak();
  const long rss_before = status_kib("VmRSS");
  auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t written = bv::write_encrypted_blob_stream(source, path, key.span());
  const double write_s = seconds_since(t0);
  const long peak_after_write = status_kib("VmHWM");

  std::uint64_t seen = 0;
  bool same = true;
  reset_peak();
  t0 = std::chrono::steady_clock::now();
  const std::uint64_t read = bv::read_encrypted_blob(
      path,
      [&](std::span<const std::uint8_t> part) {
        for (std::size_t i = 0; i < part.size(); ++i) {
          same = same && part[i] == static_cast<std::uint8_t>((seen + i) * 2654435761u >> 24);
        }
        seen += part.size();
      },
      key.span());
  const double read_s = seconds_since(t0);
  const long peak_after_read = status_kib("VmHWM");
  const auto file_size = std::filesystem::file_size(path);
  std::filesystem::remove_all(dir);

  const double mib = static_cast<double>(kSize) / (1024.0 * 1024.0);
  std::printf("blob stream: %.0f MiB plaintext, %llu bytes on disk\n", mib,
              static_cast<unsigned long long>(file_size));
  std::printf("  write (seal + fsync): %.2f s, %.0f MiB/s\n", write_s, mib / write_s);
  std::printf("  read (open + check):  %.2f s, %.0f MiB/s\n", read_s, mib / read_s);
  std::printf("  resident growth: write %ld KiB, read %ld KiB (limit 4096 KiB)\n", peak_after_write - rss_before,
              peak_after_read - rss_before);
  const bool ok = written == kSize && read == kSize && same && peak_after_write - rss_before < 4096 &&
                  peak_after_read - rss_before < 4096;
  std::printf("  %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
