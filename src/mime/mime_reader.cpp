#include "mime/mime_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "mime/address_list.h"
#include "mime/auth_results.h"
#include "mime/einvoice.h"
#include "mime/gmime_support.h"
#include "mime/html_text.h"
#include "store/message_ids.h"

namespace bv {
namespace {

constexpr std::size_t kSnippetScalars = 160;

// GMime reads the caller's bytes in place: a byte array that borrows them, handed
// back before GLib could free them. GMime only ever reads from the parser's stream.
class BorrowedBytes {
 public:
  explicit BorrowedBytes(std::string_view raw)
      : array_(g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(raw.data())), raw.size())) {}
  ~BorrowedBytes() {
    g_byte_array_steal(array_, nullptr);
    g_byte_array_unref(array_);
  }
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;
  GByteArray* get() const { return array_; }

 private:
  GByteArray* array_;
};

std::string take_chars(char* s) {
  const GChars owned(s);
  return owned ? std::string(owned.get()) : std::string();
}

// The last occurrence of a header field: GMime's own lookup gives the first.
GMimeHeader* last_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) return header;
  }
  return nullptr;
}

const char* last_raw_value(GMimeObject* object, const char* name) {
  GMimeHeader* header = last_header(object, name);
  if (header == nullptr) return nullptr;
  const char* raw = g_mime_header_get_raw_value(header);
  return raw != nullptr ? raw : "";
}

// ----- header fields -------------------------------------------------------

std::string read_subject(GMimeObject* message) {
  const char* raw = last_raw_value(message, "Subject");
  if (raw == nullptr) return "(Kein Betreff)";
  const GChars unfolded(g_mime_utils_header_unfold(encoded_words_as_q(raw).c_str()));
  std::string text = take_chars(g_mime_utils_header_decode_text(received_mail_options(), unfolded.get()));
  text = std::string(trim_unicode_whitespace(text));
  return text.empty() ? "(Kein Betreff)" : text;
}

GPtr<InternetAddressList> read_address_value(std::string_view raw) {
  return GPtr<InternetAddressList>(internet_address_list_parse(received_mail_options(), encoded_words_as_q(raw).c_str()));
}

GPtr<InternetAddressList> read_addresses(GMimeObject* message, const char* name) {
  const char* raw = last_raw_value(message, name);
  if (raw == nullptr) return nullptr;
  return read_address_value(raw);
}

// Mailboxes in list order, the members of groups in their place.
template <typename F>
void for_each_mailbox(InternetAddressList* list, F&& visit) {
  if (list == nullptr) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* entry = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(entry)) {
      if (!visit(INTERNET_ADDRESS_MAILBOX(entry))) return;
    } else if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry));
      for (int k = 0; k < internet_address_list_length(members); ++k) {
        InternetAddress* member = internet_address_list_get_address(members, k);
        if (INTERNET_ADDRESS_IS_MAILBOX(member) && !visit(INTERNET_ADDRESS_MAILBOX(member))) return;
      }
    }
  }
}

std::string mailbox_name(InternetAddressMailbox* mailbox) {
  const char* name = internet_address_get_name(INTERNET_ADDRESS(mailbox));
  return name != nullptr ? name : "";
}

std::string mailbox_addr(InternetAddressMailbox* mailbox) {
  const char* addr = internet_address_mailbox_get_addr(mailbox);
  return addr != nullptr ? addr : "";
}

void read_sender(GMimeObject* message, ParsedMessage& out) {
  out.from_addr = std::string(kPlaceholderSenderAddress);
  const auto list = read_addresses(message, "From");
  for_each_mailbox(list.get(), [&](InternetAddressMailbox* mailbox) {
    out.from_name = mailbox_name(mailbox);
    const std::string addr = mailbox_addr(mailbox);
    if (!addr.empty()) out.from_addr = addr;
    return false;
  });
}

std::string read_address_text(GMimeObject* message, const char* name) {
  const auto list = read_addresses(message, name);
  std::string text;
  for_each_mailbox(list.get(), [&](InternetAddressMailbox* mailbox) {
    const std::string addr = mailbox_addr(mailbox);
    if (addr.empty()) return true;
    if (!text.empty()) text += ", ";
    text += format_mailbox(mailbox_name(mailbox), addr);
    return true;
  });
  return text;
}

std::string read_message_id(GMimeObject* message) {
  const char* raw = last_raw_value(message, "Message-ID");
  if (raw != nullptr) {
    const std::string id = take_chars(g_mime_utils_decode_message_id(raw));
    if (!id.empty()) return "<" + id + ">";
  }
  return new_local_message_id();
}

std::string read_in_reply_to(GMimeObject* message) {
  const char* raw = last_raw_value(message, "In-Reply-To");
  if (raw == nullptr) return {};
  GMimeReferences* refs = g_mime_references_parse(received_mail_options(), raw);
  std::string first;
  if (refs != nullptr && g_mime_references_length(refs) > 0) first = g_mime_references_get_message_id(refs, 0);
  if (refs != nullptr) g_mime_references_free(refs);
  if (first.empty()) first = take_chars(g_mime_utils_decode_message_id(raw));
  return first;
}

// GMime knows the obsolete zone names only in capitals and numeric zones only with
// four digits; both are rewritten as four-digit offsets first.
std::string with_numeric_zone(std::string_view date) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"ut", "+0000"},  {"gmt", "+0000"}, {"est", "-0500"}, {"edt", "-0400"}, {"cst", "-0600"},
      {"cdt", "-0500"}, {"mst", "-0700"}, {"mdt", "-0600"}, {"pst", "-0800"}, {"pdt", "-0700"}};
  // The zone is the word after the time of day.
  const auto colon = date.find(':');
  if (colon == std::string_view::npos) return std::string(date);
  const auto time_end = date.find_first_of(" \t\r\n", colon);
  const auto start = time_end == std::string_view::npos ? time_end : date.find_first_not_of(" \t\r\n", time_end);
  if (start == std::string_view::npos) return std::string(date);
  auto end = date.find_first_of(" \t\r\n(", start);
  if (end == std::string_view::npos) end = date.size();
  const std::string_view zone = date.substr(start, end - start);
  std::string replacement;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (zone.size() == 4 && (zone[0] == '+' || zone[0] == '-') && std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
    replacement = std::string(1, zone[0]) + "0" + std::string(zone.substr(1));  // "-600" is -06:00
  } else if (zone.size() == 1 && ((zone[0] | 0x20) >= 'a' && (zone[0] | 0x20) <= 'z') && (zone[0] | 0x20) != 'j') {
    replacement = "+0000";  // military zones carry no reliable offset
  } else {
    for (const auto& [name, offset] : kNames) {
      if (ascii_iequals(zone, name)) replacement = offset;
    }
  }
  if (replacement.empty()) return std::string(date);
  return std::string(date.substr(0, start)) + replacement + std::string(date.substr(end));
}

std::string read_date(GMimeObject* message) {
  const char* raw = last_raw_value(message, "Date");
  GDateTime* date = raw != nullptr ? g_mime_utils_header_decode_date(with_numeric_zone(raw).c_str()) : nullptr;
  if (date == nullptr) return to_rfc3339(now_utc());
  using namespace std::chrono;
  const gint64 unix_seconds = g_date_time_to_unix(date);
  const gint micros = g_date_time_get_microsecond(date);
  g_date_time_unref(date);
  // Our clock holds nanoseconds in 64 bits: years 1678 to 2262. A date outside them
  // cannot be a real sending time.
  constexpr auto kLimit = duration_cast<seconds>(UtcTime::duration::max()).count() - 1;
  if (unix_seconds < -kLimit || unix_seconds > kLimit) return to_rfc3339(now_utc());
  return to_rfc3339(UtcTime{sys_seconds{seconds{unix_seconds}} + microseconds{micros}});
}

// Where the header block ends: the first empty line (LF LF or CR LF CR LF, whichever
// comes first); npos when there is none.
std::size_t header_block_end(std::string_view raw) { return std::min(raw.find("\n\n"), raw.find("\r\n\r\n")); }

// Everything before the first empty line; empty when there is none.
std::string raw_header_block(std::string_view raw) {
  const auto end = header_block_end(raw);
  if (end == std::string_view::npos) return {};
  return utf8_lossy(raw.substr(0, end));
}

// ----- MIME structure -------------------------------------------------------

// The media type of a Content-Type header as written, before its parameters.
struct WrittenType {
  enum Kind { missing, invalid, type_only, full } kind;
  std::string text;  // "type/subtype" or "type", in the header's letter case
};

bool is_mime_token_char(char c) {
  return c > ' ' && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

WrittenType written_type(GMimeObject* part) {
  const char* raw = last_raw_value(part, "Content-Type");
  if (raw == nullptr) return {WrittenType::missing, {}};
  const GChars unfolded(g_mime_utils_header_unfold(raw));
  std::string_view value = unfolded.get();
  value = value.substr(0, value.find(';'));
  const auto token = [&value] {
    value = value.substr(std::min(value.size(), value.find_first_not_of(" \t\r\n")));
    std::size_t n = 0;
    while (n < value.size() && is_mime_token_char(value[n])) ++n;
    const std::string_view t = value.substr(0, n);
    value.remove_prefix(n);
    value = value.substr(std::min(value.size(), value.find_first_not_of(" \t\r\n")));
    return t;
  };
  // What follows a token may only be a comment (or, after the subtype, blanks).
  const auto ends_cleanly = [&value] { return value.empty() || value.front() == '('; };
  const std::string_view type = token();
  if (type.empty()) return {WrittenType::invalid, {}};
  if (ends_cleanly()) return {WrittenType::type_only, std::string(type)};
  if (value.front() != '/') return {WrittenType::invalid, {}};
  value.remove_prefix(1);
  const std::string_view subtype = token();
  if (subtype.empty()) return {WrittenType::type_only, std::string(type)};
  if (!ends_cleanly()) return {WrittenType::invalid, {}};
  return {WrittenType::full, std::string(type) + "/" + std::string(subtype)};
}

std::string lower_mime_type(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return "text/plain";
  const char* t = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  std::string lower = ascii_lowercase(std::string(t != nullptr ? t : "") + "/" + (s != nullptr ? s : ""));
  // GMime gives an unreadable type as application/octet-stream; mail takes it as
  // plain text (RFC 2045, 5.2).
  if (lower == "application/octet-stream" && written_type(part).kind == WrittenType::invalid) return "text/plain";
  return lower;
}

GPtr<GMimeContentDisposition> read_disposition(GMimeObject* part) {
  const char* raw = last_raw_value(part, "Content-Disposition");
  if (raw == nullptr) return nullptr;
  return GPtr<GMimeContentDisposition>(
      g_mime_content_disposition_parse(received_mail_options(), encoded_words_as_q(raw).c_str()));
}

// The part's Content-Type with its parameters. GMime drops the parameters of a type
// without subtype, so those are read behind a stand-in type.
GPtr<GMimeContentType> read_content_type(GMimeObject* part) {
  const char* raw = last_raw_value(part, "Content-Type");
  if (raw == nullptr) return nullptr;
  std::string value = encoded_words_as_q(raw);
  if (written_type(part).kind == WrittenType::type_only) {
    const auto semicolon = value.find(';');
    value = "application/octet-stream" + (semicolon == std::string::npos ? std::string() : value.substr(semicolon));
  }
  return GPtr<GMimeContentType>(g_mime_content_type_parse(received_mail_options(), value.c_str()));
}

const char* disposition_filename(GMimeContentDisposition* disposition) {
  return disposition != nullptr ? g_mime_content_disposition_get_parameter(disposition, "filename") : nullptr;
}

const char* content_type_name(GMimeContentType* type) {
  return type != nullptr ? g_mime_content_type_get_parameter(type, "name") : nullptr;
}

struct FoundAttachment {
  GMimeObject* part;
  // For an attached message: the boundaries of the enclosing multiparts, which mark
  // where its bytes end.
  std::vector<std::string> boundaries;
};

// Text and HTML body parts and attachments, chosen as JMAP does (RFC 8621, 4.1.4),
// except that only text/plain and text/html parts can be body parts: images and
// other media always stay attachments, so none is lost from the list.
class BodyWalk {
 public:
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<FoundAttachment> attachments;

  void run(GMimeObject* root) {
    if (root != nullptr) walk({root}, "mixed", false, &text, &html);
  }

 private:
  std::vector<std::string> boundaries_;

  static bool names_a_file(GMimeObject* part) {
    const auto disposition = read_disposition(part);
    const auto type = read_content_type(part);
    return disposition_filename(disposition.get()) != nullptr || content_type_name(type.get()) != nullptr;
  }

  static bool disposed_as_attachment(GMimeObject* part) {
    const auto disposition = read_disposition(part);
    const char* kind = disposition != nullptr ? g_mime_content_disposition_get_disposition(disposition.get()) : nullptr;
    return kind != nullptr && g_ascii_strcasecmp(kind, "attachment") == 0;
  }

  void walk(const std::vector<GMimeObject*>& parts, const std::string& multipart_type, bool in_alternative,
            std::vector<GMimeObject*>* text, std::vector<GMimeObject*>* html) {
    const std::size_t text_before = text != nullptr ? text->size() : 0;
    const std::size_t html_before = html != nullptr ? html->size() : 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      GMimeObject* part = parts[i];
      if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        std::vector<GMimeObject*> children;
        for (int k = 0; k < g_mime_multipart_get_count(multipart); ++k) {
          children.push_back(g_mime_multipart_get_part(multipart, k));
        }
        const std::string type = lower_mime_type(part);
        const std::string subtype = type.substr(type.find('/') + 1);
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        boundaries_.emplace_back(boundary != nullptr ? boundary : "");
        walk(children, subtype, in_alternative || subtype == "alternative", text, html);
        boundaries_.pop_back();
        continue;
      }
      const std::string type = lower_mime_type(part);
      const bool body_type = type == "text/plain" || type == "text/html";
      const bool is_body = body_type && !disposed_as_attachment(part) &&
                           (i == 0 || (multipart_type != "related" && !names_a_file(part)));
      if (!is_body) {
        attachments.push_back({part, GMIME_IS_MESSAGE_PART(part) ? boundaries_ : std::vector<std::string>{}});
        continue;
      }
      if (multipart_type == "alternative") {
        auto* list = type == "text/plain" ? text : html;
        if (list != nullptr) list->push_back(part);
        continue;
      }
      if (in_alternative) {
        if (type == "text/plain") html = nullptr;
        if (type == "text/html") text = nullptr;
      }
      if (text != nullptr) text->push_back(part);
      if (html != nullptr) html->push_back(part);
    }
    // An alternative that offered only one of the two kinds serves both lists.
    if (multipart_type == "alternative" && text != nullptr && html != nullptr) {
      const std::size_t text_after = text->size();
      const std::size_t html_after = html->size();
      if (text_after == text_before && html_after != html_before) {
        text->insert(text->end(), html->begin() + static_cast<std::ptrdiff_t>(html_before), html->end());
      }
      if (html_after == html_before && text_after != text_before) {
        html->insert(html->end(), text->begin() + static_cast<std::ptrdiff_t>(text_before),
                     text->begin() + static_cast<std::ptrdiff_t>(text_after));
      }
    }
  }
};

// Uuencoded lines whose trailing blanks were stripped in transit, padded again to the
// length their first character announces: GMime's decoder reads a short line on
// into the next one.
std::string padded_uuencode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 32);
  bool inside = false;
  for (std::size_t pos = 0; pos < encoded.size();) {
    auto lf = encoded.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? encoded.size() : lf + 1;
    std::string_view line = encoded.substr(pos, next - pos);
    std::string_view ending;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ending = encoded.substr(pos + line.size(), next - pos - line.size());
    out += line;
    if (!inside) {
      inside = line.starts_with("begin ");
    } else if (line == "end" || line.starts_with("end ")) {
      inside = false;
    } else if (!line.empty()) {
      const std::size_t bytes = static_cast<std::size_t>((line[0] - ' ') & 63);
      const std::size_t wanted = 1 + (bytes + 2) / 3 * 4;
      if (line.size() < wanted) out.append(wanted - line.size(), ' ');
    }
    out += ending;
    pos = next;
  }
  return out;
}

// The decoded content of a leaf part, decoded straight into the result so that a
// large attachment or text is held once.
template <typename Bytes>
Bytes decoded_content(GMimePart* part) {
  Bytes out;
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (wrapper == nullptr) return out;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
  if (stream == nullptr || g_mime_stream_reset(stream) != 0) return out;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
  if (encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    // Rare, and its "begin" line is only understood by GMime's own decoding filter.
    const GPtr<GMimeStream> encoded(g_mime_stream_mem_new());
    g_mime_stream_write_to_stream(stream, encoded.get());
    const GByteArray* text = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(encoded.get()));
    const std::string padded = padded_uuencode({reinterpret_cast<const char*>(text->data), text->len});
    const GPtr<GMimeStream> source(g_mime_stream_mem_new_with_buffer(padded.data(), padded.size()));
    const GPtr<GMimeDataWrapper> padded_wrapper(g_mime_data_wrapper_new_with_stream(source.get(), encoding));
    const GPtr<GMimeStream> sink(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(padded_wrapper.get(), sink.get());
    const GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    out.insert(out.end(), array->data, array->data + array->len);
    return out;
  }
  const gint64 length = g_mime_stream_length(stream);
  if (length > 0) {
    out.reserve(encoding == GMIME_CONTENT_ENCODING_BASE64 ? static_cast<std::size_t>(length) / 4 * 3 + 3
                                                           : static_cast<std::size_t>(length));
  }
  const bool transfer_encoded =
      encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::array<char, 64 * 1024> chunk;
  std::vector<char> decoded(g_mime_encoding_outlen(&state, chunk.size()) + 2);
  for (;;) {
    const ssize_t n = g_mime_stream_read(stream, chunk.data(), chunk.size());
    if (n <= 0) break;
    if (!transfer_encoded) {
      out.insert(out.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    const std::size_t m = g_mime_encoding_step(&state, chunk.data(), static_cast<std::size_t>(n), decoded.data());
    out.insert(out.end(), decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(m));
  }
  if (transfer_encoded) {
    const std::size_t m = finish_decoding(state, decoded.data());
    out.insert(out.end(), decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(m));
  }
  return out;
}

std::string valid_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  return utf8_lossy(text);
}

// The text of a body part as UTF-8. Parts in UTF-8 or ASCII (or naming no charset)
// are read as they are, invalid bytes replaced; GMime converts the other charsets.
std::string part_text(GMimeObject* part) {
  if (!GMIME_IS_PART(part)) return {};
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  const bool as_is = charset == nullptr || g_ascii_strcasecmp(charset, "utf-8") == 0 ||
                     g_ascii_strcasecmp(charset, "utf8") == 0 || g_ascii_strcasecmp(charset, "us-ascii") == 0 ||
                     g_ascii_strcasecmp(charset, "ascii") == 0;
  std::string text = decoded_content<std::string>(GMIME_PART(part));
  if (!as_is && GMIME_IS_TEXT_PART(part)) text = charset_to_utf8(std::move(text), charset);
  return valid_utf8(std::move(text));
}

// Whether `line` is a delimiter of `boundary`: "--" boundary, optionally "--",
// then only blanks.
bool is_delimiter(std::string_view line, std::string_view boundary) {
  if (boundary.empty() || !line.starts_with("--") || line.substr(2, boundary.size()) != boundary) return false;
  std::string_view rest = line.substr(2 + boundary.size());
  if (rest.starts_with("--")) rest.remove_prefix(2);
  return rest.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Where an attached message stands in the raw input: from the end of its part's
// header block to the line break before the next delimiter of an enclosing multipart
// (or the end of the input).
std::vector<std::uint8_t> attached_message_bytes(std::string_view raw, const FoundAttachment& found) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(found.part);
  gint64 start = -1;
  if (g_mime_header_list_get_count(headers) > 0) {
    const gint64 first = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0));
    if (first < 0 || static_cast<std::uint64_t>(first) > raw.size()) return {};
    for (std::size_t pos = static_cast<std::size_t>(first); pos < raw.size();) {
      const auto lf = raw.find('\n', pos);
      if (lf == std::string_view::npos) return {};
      if (lf + 1 < raw.size() && raw[lf + 1] == '\n') {
        start = static_cast<gint64>(lf + 2);
        break;
      }
      if (lf + 2 < raw.size() && raw[lf + 1] == '\r' && raw[lf + 2] == '\n') {
        start = static_cast<gint64>(lf + 3);
        break;
      }
      pos = lf + 1;
    }
  } else {
    // A digest's parts may have no headers of their own: the message starts at its
    // own first header.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(found.part));
    GMimeHeaderList* inner_headers = inner != nullptr ? g_mime_object_get_header_list(GMIME_OBJECT(inner)) : nullptr;
    if (inner_headers != nullptr && g_mime_header_list_get_count(inner_headers) > 0) {
      start = g_mime_header_get_offset(g_mime_header_list_get_header_at(inner_headers, 0));
    }
  }
  if (start < 0 || static_cast<std::uint64_t>(start) > raw.size()) return {};
  std::size_t end = raw.size();
  for (std::size_t line = static_cast<std::size_t>(start); line < raw.size();) {
    const auto lf = raw.find('\n', line);
    const std::string_view text = raw.substr(line, lf == std::string_view::npos ? std::string_view::npos : lf - line);
    bool delimiter = false;
    for (const auto& boundary : found.boundaries) delimiter = delimiter || is_delimiter(text, boundary);
    if (delimiter) {
      end = line;
      if (end > static_cast<std::size_t>(start) && raw[end - 1] == '\n') --end;
      if (end > static_cast<std::size_t>(start) && raw[end - 1] == '\r') --end;
      break;
    }
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(raw.data());
  return {begin + start, begin + end};
}

// The type as the header writes it: type "/" subtype, or the type alone; an
// unreadable one counts as plain text.
std::string written_content_type(GMimeObject* part) {
  WrittenType type = written_type(part);
  switch (type.kind) {
    case WrittenType::missing: return "application/octet-stream";
    case WrittenType::invalid: return "text/plain";
    case WrittenType::type_only:
    case WrittenType::full: return std::move(type.text);
  }
  return "application/octet-stream";
}

ParsedAttachment read_attachment(std::string_view raw, const FoundAttachment& found) {
  GMimeObject* part = found.part;
  ParsedAttachment a;
  const auto disposition = read_disposition(part);
  const auto type = read_content_type(part);
  const char* name = disposition_filename(disposition.get());
  if (name == nullptr) name = content_type_name(type.get());
  a.file_name = name != nullptr ? utf8_lossy(name) : "attachment.bin";
  a.content_type = utf8_lossy(written_content_type(part));
  if (const char* cid = last_raw_value(part, "Content-ID")) {
    a.content_id = utf8_lossy(take_chars(g_mime_utils_decode_message_id(cid)));
  }
  const char* kind = disposition != nullptr ? g_mime_content_disposition_get_disposition(disposition.get()) : nullptr;
  a.is_inline = kind != nullptr && std::string_view(kind) == "inline";
  if (GMIME_IS_MESSAGE_PART(part)) {
    a.bytes = attached_message_bytes(raw, found);
  } else if (GMIME_IS_PART(part)) {
    a.bytes = decoded_content<std::vector<std::uint8_t>>(GMIME_PART(part));
  }
  return a;
}

// The texts of the body parts, each read once although a part may serve both
// bodies; a text is handed over rather than copied when its last user takes it.
class BodyTexts {
 public:
  BodyTexts(const std::vector<GMimeObject*>& text, const std::vector<GMimeObject*>& html) {
    for (const auto* list : {&text, &html}) {
      for (GMimeObject* part : *list) ++uses_[part];
    }
  }

  std::string joined(const std::vector<GMimeObject*>& parts, bool want_html) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.push_back('\n');
      GMimeObject* part = parts[i];
      auto [it, fresh] = texts_.try_emplace(part);
      if (fresh) it->second = part_text(part);
      const bool last_use = --uses_[part] == 0;
      const bool is_html = lower_mime_type(part) == "text/html";
      std::string piece;
      if (is_html && !want_html) {
        piece = html_to_text(it->second);
      } else if (!is_html && want_html) {
        piece = text_to_html(it->second);
      } else if (last_use) {
        piece = std::move(it->second);
      } else {
        piece = it->second;
      }
      if (last_use) texts_.erase(it);
      if (parts.size() == 1) return piece;
      out += piece;
    }
    return out;
  }

 private:
  std::map<GMimeObject*, int> uses_;
  std::map<GMimeObject*, std::string> texts_;
};

// ----- reading the structure ---------------------------------------------------

// One reading of the bytes by GMime, with what it reported as malformed.
class StructureRead {
 public:
  explicit StructureRead(std::string_view source)
      : bytes_(source), stream_(g_mime_stream_mem_new_with_byte_array(bytes_.get())) {
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_.get()), FALSE);
    parser_.reset(g_mime_parser_new_with_stream(stream_.get()));
    const ParserWarnings collected;
    message_.reset(g_mime_parser_construct_message(parser_.get(), received_mail_options()));
    warnings_ = collected.items();
  }
  GMimeMessage* message() const { return message_.get(); }
  const std::vector<ParserWarnings::Item>& warnings() const { return warnings_; }

 private:
  BorrowedBytes bytes_;
  GPtr<GMimeStream> stream_;
  GPtr<GMimeParser> parser_;
  GPtr<GMimeMessage> message_;
  std::vector<ParserWarnings::Item> warnings_;
};

// A continuation line before the first field belongs to nothing: it is dropped, so
// that a message exported with a leading blank still reads.
std::string_view without_leading_continuations(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
    const auto lf = raw.find('\n');
    raw.remove_prefix(lf == std::string_view::npos ? raw.size() : lf + 1);
  }
  return raw;
}

std::vector<std::string> multipart_boundaries(GMimeMessage* message) {
  std::vector<std::string> out;
  g_mime_message_foreach(
      message,
      [](GMimeObject*, GMimeObject* part, gpointer data) {
        if (!GMIME_IS_MULTIPART(part)) return;
        const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(part));
        if (boundary != nullptr && *boundary != '\0') static_cast<std::vector<std::string>*>(data)->push_back(boundary);
      },
      &out);
  return out;
}

// Boundaries longer than a line are more than GMime's scanner holds; they are
// replaced by short ones that occur nowhere in the message.
constexpr std::size_t kLongestReadBoundary = 998;

// Whether a line of a part's header block can be a field: a colon comes before any
// blank or control character (what independent readers, Python's among them, take
// for a header line). Base64 text never can.
bool can_be_field(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ':') return true;
    if (c <= ' ' || c == 0x7f) return false;
  }
  return false;
}

// Where GMime would lose parts of the message, the bytes it should read instead;
// empty when it read them well. Three mends, each keeping every other byte:
// - a part's header block that runs into its body without an empty line ends at its
//   first line that cannot be a field nor a continuation (GMime skips such lines,
//   or gives up on a long one, and loses the body), so an empty line goes in before
//   it; the same where GMime reports such a line in a nested header block;
// - boundaries too long for GMime are shortened;
// - CRLF mail ending right after its closing delimiter gets its last line end, which
//   GMime would otherwise leave as a CR in the last part.
std::string repaired_source(std::string_view source, const StructureRead& read) {
  const std::vector<std::string> boundaries = multipart_boundaries(read.message());
  const auto line_is_delimiter = [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line.starts_with("--") && std::any_of(boundaries.begin(), boundaries.end(),
                                                 [&](const std::string& b) { return is_delimiter(line, b); });
  };
  const auto line_end = [&](std::size_t line) {
    const auto lf = source.find('\n', line);
    return lf == std::string_view::npos ? source.size() : lf + 1;
  };
  // The start of the next delimiter line at or after `line`, or the end of the input.
  const auto next_delimiter = [&](std::size_t line) {
    for (; line < source.size(); line = line_end(line)) {
      if (line_is_delimiter(source.substr(line, line_end(line) - line))) return line;
    }
    return source.size();
  };
  struct Edit {
    std::size_t at;
    std::size_t erase;
    std::string insert;
  };
  std::vector<Edit> edits;
  const auto line_break_before = [&](std::size_t at) { return at >= 2 && source[at - 2] == '\r' ? "\r\n" : "\n"; };

  // The header block after each delimiter, read line by line; what was read so is
  // not looked at again below.
  std::vector<std::pair<std::size_t, std::size_t>> read_blocks;
  const std::size_t top_end = header_block_end(source);
  if (top_end != std::string_view::npos && !boundaries.empty()) {
    for (std::size_t line = next_delimiter(top_end); line < source.size(); line = next_delimiter(line)) {
      const std::size_t block = line;
      std::string_view delimiter = source.substr(line, line_end(line) - line);
      delimiter = delimiter.substr(0, delimiter.find_last_not_of(" \t\r\n") + 1);
      line = line_end(line);
      // "--" boundary "--" closes its multipart: the epilogue follows.
      const auto delimits = [&](std::size_t around) {
        return std::any_of(boundaries.begin(), boundaries.end(), [&](const std::string& b) {
          return delimiter.size() == b.size() + around && delimiter.substr(2, b.size()) == b;
        });
      };
      if (delimits(4) && !delimits(2)) continue;
      for (bool first = true; line < source.size(); first = false) {
        const std::size_t next = line_end(line);
        std::string_view text = source.substr(line, next - line);
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (text.empty() || line_is_delimiter(text)) break;
        if ((!first && (text.front() == ' ' || text.front() == '\t')) || can_be_field(text)) {
          line = next;
          continue;
        }
        edits.push_back({line, 0, line_break_before(line)});
        line = next_delimiter(line);
        break;
      }
      read_blocks.emplace_back(block, line);
    }
  }
  const auto was_read = [&](std::size_t at) {  // the blocks follow each other in order
    auto it = std::upper_bound(read_blocks.begin(), read_blocks.end(), at,
                               [](std::size_t a, const auto& r) { return a < r.first; });
    return it != read_blocks.begin() && at < std::prev(it)->second;
  };

  // Header lines that GMime found to be no fields elsewhere after the message's own
  // header block (an attached message's, say); the first of each block stands for
  // the rest of its body.
  std::size_t body_until = 0;  // where the body begun by the last mend ends
  for (const auto& w : read.warnings()) {
    if (w.code != GMIME_CRIT_INVALID_HEADER_NAME || top_end == std::string_view::npos || w.offset < 0) continue;
    const auto at = static_cast<std::size_t>(w.offset);
    if (at <= top_end || at >= source.size() || at < body_until || (source[at - 1] != '\n') || was_read(at)) continue;
    edits.push_back({at, 0, line_break_before(at)});
    body_until = next_delimiter(at);
    if (body_until < source.size()) body_until = line_end(body_until);
  }

  for (const std::string& boundary : boundaries) {
    if (boundary.size() <= kLongestReadBoundary) continue;
    std::string replacement = "=_long_boundary_" + std::to_string(edits.size());
    while (source.find("--" + replacement) != std::string_view::npos) replacement += "_";
    const std::boyer_moore_searcher searcher(boundary.begin(), boundary.end());
    for (auto it = source.begin();;) {
      const auto found = std::search(it, source.end(), searcher);
      if (found == source.end()) break;
      edits.push_back({static_cast<std::size_t>(found - source.begin()), boundary.size(), replacement});
      it = found + static_cast<std::ptrdiff_t>(boundary.size());
    }
  }

  if (!source.ends_with('\n')) {
    const auto last_line = source.rfind('\n');
    if (last_line != std::string_view::npos && last_line > 0 && source[last_line - 1] == '\r' &&
        line_is_delimiter(source.substr(last_line + 1))) {
      edits.push_back({source.size(), 0, "\r\n"});
    }
  }

  if (edits.empty()) return {};
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(source.size() + edits.size() * 2);
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    if (e.at < copied) continue;  // overlaps an earlier edit
    out.append(source, copied, e.at - copied);
    out += e.insert;
    copied = e.at + e.erase;
  }
  out.append(source, copied);
  return out;
}

// The attachments are offered in order; later ones are not examined once one holds
// an invoice.
std::optional<ZugferdInvoice> first_einvoice(const std::vector<ParsedAttachment>& attachments) {
  for (const ParsedAttachment& a : attachments) {
    const std::string_view bytes(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
    std::optional<ZugferdInvoice> found;
    switch (einvoice_reader_for(a.file_name, a.content_type)) {
      case EinvoiceReader::xml:
        found = parse_einvoice_xml(bytes);
        break;
      case EinvoiceReader::pdf:
        found = find_pdf_embedded_invoice_xml(bytes);
        break;
      case EinvoiceReader::none:
        break;
    }
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> mailbox_addresses_of(std::string_view field_value) {
  const auto list = read_address_value(field_value);
  std::vector<std::string> out;
  for_each_mailbox(list.get(), [&](InternetAddressMailbox* mailbox) {
    if (std::string addr = mailbox_addr(mailbox); !addr.empty()) out.push_back(std::move(addr));
    return true;
  });
  return out;
}

ParsedMessage parse_mail_message(std::string_view raw, const std::vector<std::string>& trusted_authserv_ids) {
  ensure_gmime();
  if (raw.empty() || raw.size() > std::numeric_limits<guint>::max()) fail_text("Failed to parse RFC 5322 email");
  // A mend can bring out more structure, which may need a mend of its own; a few
  // rounds serve real mail.
  constexpr int kRepairRounds = 4;
  std::string_view source = without_leading_continuations(raw);
  if (source.empty()) fail_text("Failed to parse RFC 5322 email");
  std::string repaired;  // the bytes GMime reads once a mend was needed
  auto read = std::make_unique<StructureRead>(source);
  for (int round = 0; round < kRepairRounds && read->message() != nullptr; ++round) {
    std::string next = repaired_source(source, *read);
    if (next.empty()) break;
    read.reset();  // GMime borrows the bytes being replaced
    repaired = std::move(next);
    source = repaired;
    read = std::make_unique<StructureRead>(source);
  }
  GMimeMessage* message = read->message();
  if (message == nullptr) fail_text("Failed to parse RFC 5322 email");
  GMimeObject* top = GMIME_OBJECT(message);

  ParsedMessage out;
  out.message_id_header = read_message_id(top);
  out.subject = read_subject(top);
  read_sender(top, out);
  out.to_addrs = read_address_text(top, "To");
  out.cc_addrs = read_address_text(top, "Cc");
  out.reply_to = read_address_text(top, "Reply-To");
  out.in_reply_to = read_in_reply_to(top);
  out.received_at_utc = read_date(top);

  BodyWalk walk;
  walk.run(g_mime_message_get_mime_part(message));
  // The body that needs a conversion is made first, so the other can take over the
  // part's text instead of copying it.
  BodyTexts texts(walk.text, walk.html);
  const bool text_converts = std::any_of(walk.text.begin(), walk.text.end(),
                                         [](GMimeObject* p) { return lower_mime_type(p) == "text/html"; });
  if (text_converts) {
    out.text_body = texts.joined(walk.text, false);
    out.html_body = texts.joined(walk.html, true);
  } else {
    out.html_body = texts.joined(walk.html, true);
    out.text_body = texts.joined(walk.text, false);
  }
  out.snippet = out.text_body.empty() ? join_words(strip_tags(out.html_body), kSnippetScalars)
                                      : join_words(out.text_body, kSnippetScalars);

  out.raw_headers = raw_header_block(raw);
  out.auth_badges = parse_authentication_results(out.raw_headers, trusted_authserv_ids);
  out.attachments.reserve(walk.attachments.size());
  for (const auto& found : walk.attachments) out.attachments.push_back(read_attachment(source, found));
  out.zugferd = first_einvoice(out.attachments);
  return out;
}

EinvoiceReader einvoice_reader_for(std::string_view file_name, std::string_view content_type) {
  const std::string name = ascii_lowercase(file_name);
  if (name.ends_with(".xml") || content_type.find("xml") != std::string_view::npos ||
      name.find("factur-x") != std::string::npos || name.find("zugferd") != std::string::npos ||
      name.find("xrechnung") != std::string::npos) {
    return EinvoiceReader::xml;
  }
  if (name.ends_with(".pdf") || ascii_iequals(content_type, "application/pdf")) return EinvoiceReader::pdf;
  return EinvoiceReader::none;
}

}  // namespace bv
