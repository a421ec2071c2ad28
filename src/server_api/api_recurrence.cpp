#include "server_api/api_recurrence.h"

#include <charconv>
#include <vector>

#include "base/text.h"
#include "server_api/api_json.h"

namespace bv {
namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A decimal integer with an optional sign; nothing when the whole text is not one.
std::optional<std::int64_t> read_integer(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> api_recurrence_to_rrule(const Json& recurrence) {
  if (recurrence.is_string()) {
    const std::string_view rule = trim_unicode_whitespace(recurrence.get_ref<const std::string&>());
    if (rule.empty()) return std::nullopt;
    return std::string(rule);
  }
  if (!recurrence.is_object()) return std::nullopt;
  const auto freq = api_text(recurrence, {"freq"});
  if (!freq || trim_unicode_whitespace(*freq).empty()) return std::nullopt;
  std::string rule = "FREQ=" + upper_ascii(trim_unicode_whitespace(*freq));
  const Json* interval = jmap_member(recurrence, "interval");
  if (interval != nullptr && interval->is_number_integer() &&
      (interval->is_number_unsigned() ? interval->get<std::uint64_t>() > 1 : interval->get<std::int64_t>() > 1)) {
    rule += ";INTERVAL=" + interval->dump();
  }
  if (const Json* days = jmap_member(recurrence, "byDay"); days != nullptr && days->is_array()) {
    std::string joined;
    for (const auto& day : *days) {
      if (!day.is_string()) continue;
      if (!joined.empty()) joined += ',';
      joined += day.get_ref<const std::string&>();
    }
    if (!joined.empty()) rule += ";BYDAY=" + joined;
  }
  const Json* count = jmap_member(recurrence, "count");
  if (count != nullptr && count->is_number_integer() &&
      (count->is_number_unsigned() ? count->get<std::uint64_t>() > 0 : count->get<std::int64_t>() > 0)) {
    rule += ";COUNT=" + count->dump();
  }
  if (auto until = api_text(recurrence, {"until"}); until && !until->empty()) {
    std::string digits = std::move(*until);
    std::erase(digits, '-');
    rule += ";UNTIL=" + digits;
  }
  return rule;
}

std::optional<Json> rrule_to_api_recurrence(std::string_view rrule) {
  std::string_view rule = trim_unicode_whitespace(rrule);
  while (rule.starts_with("RRULE:")) rule.remove_prefix(6);
  std::string freq;
  std::int64_t interval = 1;
  std::vector<std::string> by_day;
  std::optional<std::int64_t> count;
  std::optional<std::string> until;
  for (const std::string& part : split(rule, ';')) {
    const std::size_t equals = part.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = upper_ascii(trim_unicode_whitespace(std::string_view(part).substr(0, equals)));
    const std::string_view value = std::string_view(part).substr(equals + 1);
    if (name == "FREQ") {
      freq = upper_ascii(trim_unicode_whitespace(value));
    } else if (name == "INTERVAL") {
      const auto read = read_integer(trim_unicode_whitespace(value));
      interval = read && *read >= 2 ? *read : 1;
    } else if (name == "BYDAY") {
      by_day.clear();
      for (const std::string& piece : split(value, ',')) {
        const std::string day = upper_ascii(trim_unicode_whitespace(piece));
        if (!day.empty()) by_day.push_back(day);
      }
    } else if (name == "COUNT") {
      count = read_integer(trim_unicode_whitespace(value));
    } else if (name == "UNTIL") {
      std::string digits;
      for (const char c : value) {
        if (c >= '0' && c <= '9') digits += c;
      }
      until.reset();
      if (digits.size() >= 8) until = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
    }
  }
  if (freq.empty()) return std::nullopt;
  return Json{{"freq", freq},
              {"interval", interval},
              {"byDay", by_day.empty() ? Json(nullptr) : Json(by_day)},
              {"count", json_or_null(count)},
              {"until", json_or_null(until)}};
}

}  // namespace bv
