#include "base/random.h"

#include <climits>

#include <openssl/rand.h>

#include "base/error.h"

namespace bv {

void secure_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t step = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(step)) != 1) {
      fail_text("secure random source failed");
    }
    done += step;
  }
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  secure_random_fill(out);
  return out;
}

}  // namespace bv
