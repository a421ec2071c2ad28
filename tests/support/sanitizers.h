// Whether this build runs under AddressSanitizer, for the few tests whose subject it
// changes (it turns mlock into a no-op and inflates the memory a process holds).
#pragma once

namespace bv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace bv::test
