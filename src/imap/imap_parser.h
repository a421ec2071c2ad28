// The IMAP grammar as this client needs it: quoting values for commands, literals
// announced at line ends, LIST and EXISTS responses, modified UTF-7 mailbox names.
// Pure functions over text: nothing here touches a connection or decides what a
// folder is used for, and nothing here logs what a server sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// Prepares `text` for use between double quotes in a command (the caller adds the
// quotes): backslashes doubled, then double quotes escaped. Fails with "Ungültige
// Steuerzeichen in IMAP-Parameter abgelehnt" for NUL, CR or LF.
std::string quote_imap_string(std::string_view text);

// True when `text` holds bytes above 127, which a quoted string may not carry;
// such values are sent as literals.
bool imap_value_needs_literal(std::string_view text);

// "A" and the counter, zero-padded to at least four digits ("A0001", "A10000").
std::string imap_tag(std::uint32_t counter);

// The size of the literal that `line` announces at its end ("{n}", "{n+}" or "~{n}"
// right before CR LF or LF), if any.
std::optional<std::uint64_t> imap_trailing_literal_size(std::string_view line);

// Follows literals across the lines of a response stream, so that literal contents
// and the rest of a line after a literal are never taken for the start of a response.
class ImapResponseFramer {
 public:
  // Feed every line in arrival order, each with its line end; true when the line
  // starts a new response (only such a line may carry a tag).
  bool starts_response(std::string_view line);

 private:
  std::uint64_t literal_left_ = 0;
  bool continued_ = false;  // the current response goes on in the next line
};

// Joins the lines of one command's response into whole responses, literal contents
// inline.
std::vector<std::string> imap_join_responses(const std::vector<std::string>& lines);

// One mailbox of a LIST response.
struct ImapListEntry {
  std::vector<std::string> flags;          // as listed, ASCII lower case ("\noselect")
  std::optional<std::string> delimiter;    // absent for NIL or an empty string
  std::string mailbox;                     // quoting and escapes undone, still modified UTF-7
};

// Parses a whole response that starts with "* LIST "; absent when it is not one or
// does not follow the grammar (flag list, delimiter, mailbox as atom, quoted string
// or literal).
std::optional<ImapListEntry> parse_imap_list_response(std::string_view response);

// The count of an untagged "* <n> EXISTS" line (word compared in any ASCII case,
// "+" allowed before the digits, no 64-bit overflow); absent for any other line.
std::optional<std::uint64_t> parse_imap_exists(std::string_view line);

// The value of a "* OK [UIDVALIDITY <n>]" line (ASCII case ignored, 1 to 4294967295);
// absent for any other line.
std::optional<std::uint32_t> parse_imap_uidvalidity(std::string_view line);

// The target UID of a "[COPYUID <validity> <source> <target>]" code anywhere in `text`
// (an untagged OK or the tagged completion), when the target is one UID; absent for a
// range, a list or no code.
std::optional<std::string> parse_imap_copyuid_target(std::string_view text);

// The UID of an "[APPENDUID <validity> <uid>]" code (RFC 4315) anywhere in `text`, when
// it names one message; absent otherwise.
std::optional<std::string> parse_imap_appenduid(std::string_view text);

// The numbers of every untagged "* SEARCH" response among `lines`, as sent.
std::vector<std::string> parse_imap_search(const std::vector<std::string>& lines);

// The UIDs as sets for UID commands: numbers only (1 to 4294967295; other texts left
// out), sorted, each run written "a:b", split so that no set exceeds `max_set_bytes`.
std::vector<std::string> imap_uid_sets(const std::vector<std::string>& uids, std::size_t max_set_bytes);

// Display form of a modified UTF-7 mailbox name (RFC 3501). Never fails: a malformed
// "&...-" run is kept as it is.
std::string decode_imap_utf7(std::string_view name);

// The modified UTF-7 form of a display name (RFC 3501): printable ASCII stays, "&"
// becomes "&-", every other run goes as "&" + modified Base64 of its UTF-16BE + "-".
// decode_imap_utf7 reverses it. Ill-formed UTF-8 is read lossily first.
std::string encode_imap_utf7(std::string_view name);

// The names of every untagged CAPABILITY response among `lines`, as sent.
std::vector<std::string> parse_imap_capabilities(const std::vector<std::string>& lines);

// ASCII white space removed from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace bv
