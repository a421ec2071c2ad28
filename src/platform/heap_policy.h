// How the process's heap treats large buffers.
#pragma once

namespace bv {

// Buffers of a mebibyte and more (attachment content, its Base64, a large answer's
// text) are mapped on their own and go back to the system when freed. The C library
// otherwise raises its mapping threshold after each such free, so the next buffers of
// that size come from the arenas and stay resident after use: a 25 MiB preview then
// costs one more content's worth of memory at its peak. Both hosts set this first.
void return_large_buffers_to_system();

}  // namespace bv
