#include "base/xml_events.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"

namespace bv {
namespace {

// Text pieces are read raw (no entity or line-end conversion by the parser), so that
// a piece with an entity we do not know can be skipped whole instead of being kept
// verbatim; white-space-only pieces stay, as they belong to the data.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_ws_pcdata;

// Where the end tag "</name>" (blanks allowed before ">") first appears in
// [from, to) of the input; the position after it, or nothing.
std::optional<std::size_t> end_tag_after(std::string_view xml, std::string_view name, std::size_t from,
                                         std::size_t to) {
  const std::string open = "</" + std::string(name);
  std::size_t pos = from;
  while (pos < to) {
    const std::size_t at = xml.find(open, pos);
    if (at == std::string_view::npos || at + open.size() > to) return std::nullopt;
    std::size_t i = at + open.size();
    while (i < to && (xml[i] == ' ' || xml[i] == '\t' || xml[i] == '\r' || xml[i] == '\n')) ++i;
    if (i < to && xml[i] == '>') return i + 1;
    pos = at + 1;
  }
  return std::nullopt;
}

std::size_t start_of(const pugi::xml_node& node) {
  const auto offset = node.offset_debug();
  return offset < 0 ? 0 : static_cast<std::size_t>(offset);
}

// After a parse error the tree holds what came before it, the elements still open
// at the fault included. Those lie on the chain of last children; walking it from
// the deepest element up, each element is closed while its end tag follows the
// previous one before the error offset.
std::unordered_set<const void*> open_elements(const pugi::xml_document& doc, std::string_view xml,
                                              std::size_t error_offset) {
  std::vector<pugi::xml_node> chain;
  for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) {
    if (n.type() == pugi::node_element) chain.push_back(n);
  }
  std::unordered_set<const void*> open;
  if (chain.empty()) return open;
  const pugi::xml_node deepest_content = chain.back().last_child();
  std::size_t pos = deepest_content ? start_of(deepest_content) : start_of(chain.back());
  std::size_t i = chain.size();
  for (; i > 0; --i) {
    const auto after = end_tag_after(xml, chain[i - 1].name(), pos, error_offset);
    if (!after) break;
    pos = *after;
  }
  for (std::size_t k = 0; k < i; ++k) open.insert(chain[k].internal_object());
  return open;
}

// Whether the start tag of a childless element, whose name begins at `name_at`,
// ends with "/>" (quoted attribute values may hold ">").
bool written_self_closing(std::string_view xml, std::size_t name_at) {
  char quote = 0;
  for (std::size_t i = name_at; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i > name_at && xml[i - 1] == '/';
    }
  }
  return false;
}

}  // namespace

bool append_decoded_xml_text(std::string& out, std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) {
    if (!is_valid_utf8(raw)) return false;
    out.append(raw);
    return true;
  }
  const std::size_t before = out.size();
  // What was appended goes again when the piece turns out undecodable.
  const auto fail = [&] {
    out.resize(before);
    return false;
  };
  out.reserve(before + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    const auto end = raw.find(';', i);
    if (end == std::string_view::npos) return fail();
    const std::string_view name = raw.substr(i + 1, end - i - 1);
    i = end;
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return fail();
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          v = c - 'A' + 10;
        } else {
          return fail();
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
      append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return fail();
    }
  }
  if (!is_valid_utf8(std::string_view(out).substr(before))) return fail();
  return true;
}

std::optional<std::string> decode_xml_text(std::string_view raw) {
  std::string out;
  if (!append_decoded_xml_text(out, raw)) return std::nullopt;
  return out;
}

std::string_view xml_local_name(std::string_view tag_name, std::string& scratch) {
  const auto colon = tag_name.rfind(':');
  const std::string_view local = colon == std::string_view::npos ? tag_name : tag_name.substr(colon + 1);
  if (is_valid_utf8(local)) return local;
  scratch = utf8_lossy(local);
  return scratch;
}

std::string xml_local_name(std::string_view tag_name) {
  std::string scratch;
  return std::string(xml_local_name(tag_name, scratch));
}

void read_xml_events(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
  std::unordered_set<const void*> open;
  if (!parsed) {
    // The parser reports the offset of the byte it stopped at, which can be the last
    // ">" of a complete end tag (input that ends there); that byte counts as read.
    const auto stopped = static_cast<std::size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0));
    open = open_elements(doc, xml, std::min(stopped + 1, xml.size()));
  }

  const auto still_open = [&open](const pugi::xml_node& n) {
    return !open.empty() && open.count(n.internal_object()) != 0;
  };

  // Iterative walk: a deeply nested document must not exhaust the stack.
  pugi::xml_node node = doc.first_child();
  while (node) {
    bool self_closed = false;
    const pugi::xml_node_type type = node.type();
    switch (type) {
      case pugi::node_element: {
        const pugi::xml_node child = node.first_child();
        self_closed = !child && !still_open(node) && written_self_closing(xml, start_of(node));
        if (!on_event({self_closed ? XmlEventKind::empty : XmlEventKind::start, node.name(), {}})) return;
        if (child) {
          node = child;
          continue;
        }
        break;
      }
      case pugi::node_pcdata:
        if (!on_event({XmlEventKind::text, {}, node.value()})) return;
        break;
      case pugi::node_cdata:
        if (!on_event({XmlEventKind::cdata, {}, node.value()})) return;
        break;
      default:
        break;
    }
    // Leave the node: close each finished element on the way up to the next sibling
    // (every node above the leaf is an element).
    for (bool leaf = true; node; leaf = false) {
      const bool closes = (!leaf || (type == pugi::node_element && !self_closed)) && !still_open(node);
      if (closes && !on_event({XmlEventKind::end, node.name(), {}})) return;
      if (const pugi::xml_node next = node.next_sibling()) {
        node = next;
        break;
      }
      node = node.parent();
      if (node == doc) node = pugi::xml_node();
    }
  }
}

}  // namespace bv
