// XML from outside (DAV answers, e-invoices) read as start, end and text events in
// document order, so each reader keeps only the little state it needs. No document
// type is processed: no external entity is fetched and no declared entity expanded.
// Malformed input never fails: the events stop where the fault was found, as if the
// document had ended there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

enum class XmlEventKind {
  start,  // an element opens; `name` is its tag name as written
  end,    // that element closes
  empty,  // an element written as <name/>: neither opens nor closes anything
  text,   // character data, raw (entities not yet replaced: decode_xml_text)
  cdata,  // a CDATA section's content
};

struct XmlEvent {
  XmlEventKind kind;
  std::string_view name;  // start, end and empty
  std::string_view text;  // text and cdata
};

// Calls `on_event` for every event until it answers false. Comments, processing
// instructions and the document type give no event. An element that was still open
// where a malformed part begins gets no end event.
void read_xml_events(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event);

// Raw character data with the five named entities and character references
// replaced; nothing when it holds another entity or is not valid UTF-8.
std::optional<std::string> decode_xml_text(std::string_view raw);
// The same decoding appended to `out`; false, with `out` as it was, where
// decode_xml_text gives nothing.
bool append_decoded_xml_text(std::string& out, std::string_view raw);

// The text after the last ":" of a tag name (the whole name without one), as UTF-8
// with invalid sequences replaced.
std::string xml_local_name(std::string_view tag_name);
// The same text without a copy where none is needed: a view into `tag_name` when
// that is valid UTF-8, else into `scratch`, which then holds the replaced text.
std::string_view xml_local_name(std::string_view tag_name, std::string& scratch);

}  // namespace bv
