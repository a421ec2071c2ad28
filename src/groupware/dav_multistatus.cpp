#include "groupware/dav_multistatus.h"

#include "base/text.h"
#include "base/utf8.h"
#include "base/xml_events.h"

namespace bv {
namespace {

// The state of the pass over start tags, text and end tags in document order.
class ResponseCollector {
 public:
  ResponseCollector(std::string_view data_element, std::vector<DavResource>& out)
      : data_element_(data_element), out_(out) {}

  void start(std::string_view local) {
    if (local == "response") {
      href_.clear();
      data_.clear();
      in_response_ = true;
    } else if (in_response_ && local == "href") {
      in_href_ = true;
    } else if (in_response_ && local == data_element_) {
      in_data_ = true;
    }
  }

  // Where the current text piece goes, or nullptr when it is dropped.
  std::string* text_target() { return in_href_ ? &href_ : in_data_ ? &data_ : nullptr; }

  void end(std::string_view local) {
    if (local == "response") {
      const std::string_view href = trim_unicode_whitespace(href_);
      if (!href.empty() && !is_blank(data_)) out_.push_back({std::string(href), std::move(data_)});
      data_.clear();
      in_response_ = in_href_ = in_data_ = false;
    } else if (local == "href") {
      in_href_ = false;
    } else if (local == data_element_) {
      in_data_ = false;
    }
  }

 private:
  std::string_view data_element_;
  std::vector<DavResource>& out_;
  bool in_response_ = false, in_href_ = false, in_data_ = false;
  std::string href_, data_;
};

}  // namespace

std::vector<DavResource> parse_multistatus(std::string_view xml, std::string_view data_element) {
  std::vector<DavResource> resources;
  ResponseCollector collector(data_element, resources);
  std::string scratch;  // a local name whose invalid bytes had to be replaced
  read_xml_events(xml, [&](const XmlEvent& e) {
    switch (e.kind) {
      case XmlEventKind::start:
        collector.start(xml_local_name(e.name, scratch));
        break;
      case XmlEventKind::end:
        collector.end(xml_local_name(e.name, scratch));
        break;
      case XmlEventKind::empty: {
        const std::string_view local = xml_local_name(e.name, scratch);
        collector.start(local);
        collector.end(local);
        break;
      }
      case XmlEventKind::text:
        // A piece with an entity we do not know is skipped whole, not kept verbatim.
        if (std::string* target = collector.text_target()) append_decoded_xml_text(*target, e.text);
        break;
      case XmlEventKind::cdata:
        if (std::string* target = collector.text_target()) target->append(utf8_lossy(e.text));
        break;
    }
    return true;
  });
  return resources;
}

}  // namespace bv
