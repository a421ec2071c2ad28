#include "base/xml_events.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace bv {
namespace {

// Byte classes of names as a lenient reader takes them: ASCII letters, "_" and ":"
// and every byte of a multi-byte character may begin a name; digits, "-" and "."
// may follow.
bool name_start(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One pass over the input. Every event is given as soon as its construct is complete;
// at the first fault the pass ends, so an element still open there never gets its end
// event. Text outside the root element gives no event (a CDATA section there does).
class EventReader {
 public:
  EventReader(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event)
      : xml_(xml), on_event_(on_event) {}

  void run() {
    while (pos_ < xml_.size()) {
      if (xml_[pos_] != '<') {
        if (!text()) return;
        continue;
      }
      if (!markup()) return;
    }
  }

 private:
  // From pos_ to the next "<" or the end.
  bool text() {
    const std::size_t lt = xml_.find('<', pos_);
    const std::size_t stop = lt == std::string_view::npos ? xml_.size() : lt;
    const std::string_view piece = xml_.substr(pos_, stop - pos_);
    pos_ = stop;
    return open_.empty() || emit({XmlEventKind::text, {}, piece});
  }

  // pos_ is at "<"; false where the pass ends (a fault, or the reader asked to stop).
  bool markup() {
    const std::size_t at = pos_ + 1;
    if (at >= xml_.size()) return false;
    const char c = xml_[at];
    if (c == '/') return end_tag(at + 1);
    if (c == '?') return instruction(at + 1);
    if (c == '!') return declaration(at + 1);
    return start_tag(at);
  }

  bool start_tag(std::size_t at) {
    if (!name_start(xml_[at])) return false;
    std::size_t i = at + 1;
    while (i < xml_.size() && name_char(xml_[i])) ++i;
    const std::string_view name = xml_.substr(at, i - at);
    // From here on the element has begun: a fault in the rest of the tag still
    // reports its start, and it never ends.
    const auto begun_then_fault = [&] {
      emit({XmlEventKind::start, name, {}});
      return false;
    };
    for (;;) {
      if (i >= xml_.size()) return begun_then_fault();
      const char c = xml_[i];
      if (c == '>') {
        pos_ = i + 1;
        open_.push_back(name);
        return emit({XmlEventKind::start, name, {}});
      }
      if (c == '/') {
        if (i + 1 >= xml_.size() || xml_[i + 1] != '>') return begun_then_fault();
        pos_ = i + 2;
        return emit({XmlEventKind::empty, name, {}});
      }
      if (!blank(c)) return begun_then_fault();
      while (i < xml_.size() && blank(xml_[i])) ++i;
      if (i >= xml_.size()) return begun_then_fault();
      if (xml_[i] == '>' || xml_[i] == '/') continue;
      if (!attribute(i)) return begun_then_fault();
      // An attribute is followed by a blank, "/" or ">".
      if (i < xml_.size() && !blank(xml_[i]) && xml_[i] != '/' && xml_[i] != '>') return begun_then_fault();
    }
  }

  // name = "value" or 'value', blanks allowed around "="; `i` moves past it.
  bool attribute(std::size_t& i) {
    if (!name_start(xml_[i])) return false;
    while (i < xml_.size() && name_char(xml_[i])) ++i;
    while (i < xml_.size() && blank(xml_[i])) ++i;
    if (i >= xml_.size() || xml_[i] != '=') return false;
    ++i;
    while (i < xml_.size() && blank(xml_[i])) ++i;
    if (i >= xml_.size() || (xml_[i] != '"' && xml_[i] != '\'')) return false;
    const std::size_t close = xml_.find(xml_[i], i + 1);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    return true;
  }

  // "</name>" closing the innermost open element, blanks allowed before ">".
  bool end_tag(std::size_t at) {
    if (open_.empty()) return false;
    const std::string_view name = open_.back();
    if (xml_.substr(at, name.size()) != name) return false;
    std::size_t i = at + name.size();
    while (i < xml_.size() && blank(xml_[i])) ++i;
    if (i >= xml_.size() || xml_[i] != '>') return false;
    pos_ = i + 1;
    open_.pop_back();
    return emit({XmlEventKind::end, name, {}});
  }

  // "<?target ...?>": no event.
  bool instruction(std::size_t at) {
    if (at >= xml_.size() || !name_start(xml_[at])) return false;
    return skip_past(at, "?>");
  }

  // Comments, CDATA sections and the document type after "<!".
  bool declaration(std::size_t at) {
    const std::string_view rest = xml_.substr(at);
    if (rest.starts_with("--")) return skip_past(at + 2, "-->");
    if (rest.starts_with("[CDATA[")) {
      const std::size_t from = at + 7;
      const std::size_t close = xml_.find("]]>", from);
      if (close == std::string_view::npos) return false;
      pos_ = close + 3;
      return emit({XmlEventKind::cdata, {}, xml_.substr(from, close - from)});
    }
    if (rest.starts_with("DOCTYPE") && open_.empty()) return doctype(at + 7);
    return false;
  }

  // The document type with its internal subset, read over and never processed. Its
  // markup declarations ("<!ENTITY ...>") nest, quoted texts, comments and
  // instructions may hold ">", and "<![ ... ]]>" sections are passed over whole.
  bool doctype(std::size_t i) {
    int depth = 0;
    while (i < xml_.size()) {
      const std::string_view rest = xml_.substr(i);
      if (rest.starts_with("<![")) {
        if (!skip_section(i)) return false;
      } else if (rest.starts_with("<!") && !rest.starts_with("<!-")) {
        ++depth;
        i += 2;
      } else if (rest[0] == '"' || rest[0] == '\'') {
        const std::size_t close = xml_.find(rest[0], i + 1);
        if (close == std::string_view::npos) return false;
        i = close + 1;
      } else if (rest[0] == '<') {
        // Only an instruction or a comment may begin with "<" here.
        const bool instruction = rest.starts_with("<?");
        if (!instruction && !rest.starts_with("<!--")) return false;
        const std::string_view terminator = instruction ? "?>" : "-->";
        const std::size_t close = xml_.find(terminator, i + (instruction ? 2 : 4));
        if (close == std::string_view::npos) return false;
        i = close + terminator.size();
      } else if (rest[0] == '>') {
        if (depth == 0) {
          pos_ = i + 1;
          return true;
        }
        --depth;
        ++i;
      } else {
        ++i;
      }
    }
    return false;
  }

  // "<![ ... ]]>" inside the document type, nested ones included; `i` moves past it.
  bool skip_section(std::size_t& i) {
    int depth = 0;
    for (i += 3; i < xml_.size();) {
      const std::string_view rest = xml_.substr(i);
      if (rest.starts_with("<![")) {
        ++depth;
        i += 3;
      } else if (rest.starts_with("]]>")) {
        i += 3;
        if (depth-- == 0) return true;
      } else {
        ++i;
      }
    }
    return false;
  }

  bool skip_past(std::size_t from, std::string_view terminator) {
    const std::size_t close = xml_.find(terminator, from);
    if (close == std::string_view::npos) return false;
    pos_ = close + terminator.size();
    return true;
  }

  bool emit(const XmlEvent& e) { return on_event_(e); }

  std::string_view xml_;
  const std::function<bool(const XmlEvent&)>& on_event_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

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
  // A NUL byte ends the document; a leading byte-order mark is no text.
  xml = xml.substr(0, xml.find('\0'));
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  EventReader(xml, on_event).run();
}

}  // namespace bv
