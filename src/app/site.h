// Which site a host name belongs to: its registrable domain under a fixed list of
// public suffixes. Decisions of trust (redirects, announced endpoints, whose
// verdicts on a message to believe) rest on it, so it never guesses: an IP address
// or a bare public suffix has no registrable domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// How many labels at the end of `labels` form the public suffix: 1, 2 or 3.
int public_suffix_label_count(const std::vector<std::string_view>& labels);

// The public suffix and the one label in front of it, of the host trimmed, without
// trailing dots and with ASCII letters lower-cased; none for an IP address or a host
// with no label in front of its public suffix.
std::optional<std::string> registrable_domain(std::string_view host);

}  // namespace bv
