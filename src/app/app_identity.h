// The application identifier: a reverse-domain name that must never change between
// versions, because the per-user data and the credential-store entries are named
// after it.
#pragma once

#include <string_view>

namespace bv {

inline constexpr std::string_view kAppIdentifier = "de.brivant.brivant.desktop";
static_assert(kAppIdentifier.size() == 26);

}  // namespace bv
