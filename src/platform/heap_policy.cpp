#include "platform/heap_policy.h"

#include <malloc.h>

namespace bv {

void return_large_buffers_to_system() {
  // Setting the threshold at all also stops its automatic growth.
  constexpr int kOwnMappingBytes = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

}  // namespace bv
