// What a later start of the program hands to the running one: the main window comes
// forward and every "mailto:" argument opens a compose window with its address and
// subject. Nothing in a link can make the hand-over fail; while the vault is locked
// the links are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

class AppHandle;

struct MailtoLink {
  std::string to;                      // decoded; empty when the link names nobody
  std::optional<std::string> subject;  // absent when the link has no subject parameter
};

// "%XX" (either hex case) becomes its byte and "+" a space; everything else, a "%"
// without two hex digits included, is copied. The bytes are read as UTF-8 with each
// ill-formed sequence replaced by U+FFFD. Never fails.
std::string percent_decode(std::string_view bytes);

// Nothing unless the argument starts with "mailto:" in any ASCII case. The address
// is the text up to the first "?"; of the query's "&"-separated parameters only
// "subject" (any ASCII case, not decoded) counts, the last one winning.
std::optional<MailtoLink> parse_mailto_argument(std::string_view argument);

// The single-instance callback, on the UI thread: brings the main window forward,
// then, unless the vault is locked, starts one compose window per "mailto:" argument
// after the program path. The working directory is not used.
void handle_second_instance_args(const std::shared_ptr<AppHandle>& app, const std::vector<std::string>& args,
                                 const std::string& cwd);

}  // namespace bv
