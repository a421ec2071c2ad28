// The WebDAV multistatus reader: the resources (href and embedded calendar or
// address data) of a CalDAV or CardDAV REPORT answer. It never fails; on malformed
// XML it returns the responses that ended before the fault. The XML is read without
// any document-type processing: no external entities, no declared entities expanded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct DavResource {
  std::string href;  // trimmed, as the server wrote it (relative or absolute)
  std::string data;  // the data element's text, untrimmed

  friend bool operator==(const DavResource&, const DavResource&) = default;
};

// `data_element` is the local name of the data element: "calendar-data" or
// "address-data". Names are compared by their local part, case-sensitively.
std::vector<DavResource> parse_multistatus(std::string_view xml, std::string_view data_element);

}  // namespace bv
