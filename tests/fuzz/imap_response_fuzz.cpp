// Server lines reach the IMAP response readers before anything else looks at them.
// Every line of the input goes through all of them; none may fail or read out of
// bounds, and a UID they name is 1 to 10 digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_parser.h"

namespace {

void check_uid(const std::optional<std::string>& uid) {
  if (!uid) return;
  if (uid->empty() || uid->size() > 10 || uid->find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  for (const std::string& line : lines) {
    check_uid(bv::parse_imap_appenduid(line));
    check_uid(bv::parse_imap_copyuid_target(line));
    (void)bv::parse_imap_exists(line);
    (void)bv::parse_imap_uidvalidity(line);
    (void)bv::imap_trailing_literal_size(line);
  }
  for (const std::string& response : bv::imap_join_responses(lines)) {
    if (const auto entry = bv::parse_imap_list_response(response)) (void)bv::decode_imap_utf7(entry->mailbox);
  }
  (void)bv::parse_imap_search(lines);
  return 0;
}
