#include "sync/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace bv {
namespace {

// The HTML parser's cost grows with nesting depth times the number of elements, and
// its memory with the number of nodes and the size; beyond these the plain tag
// stripper serves.
constexpr int kMaxNesting = 256;
constexpr std::size_t kMaxTags = 100'000;
constexpr std::size_t kMaxParserBytes = 8u << 20;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Elements that never hold children, and those that the next sibling closes
// implicitly: neither deepens the tree for long.
bool counts_for_nesting(std::string_view name) {
  static constexpr std::array<std::string_view, 30> kFlat = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
      "param", "source", "track", "wbr", "p", "li", "dt", "dd", "tr", "td",
      "th", "option", "optgroup", "rb", "rt", "rp", "tbody", "thead", "tfoot", "colgroup"};
  return std::find(kFlat.begin(), kFlat.end(), name) == kFlat.end();
}

// Whether the document stays within the parser's comfortable limits, judged from its
// tags alone (a rough count, erring towards the stripper).
bool suits_html_parser(std::string_view html) {
  if (html.size() > kMaxParserBytes) return false;
  int depth = 0;
  std::size_t tags = 0;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '<') continue;
    if (html.compare(i, 4, "<!--") == 0) {
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return true;
      i = end + 2;
      continue;
    }
    std::size_t j = i + 1;
    const bool closing = j < html.size() && html[j] == '/';
    if (closing) ++j;
    const std::size_t name_start = j;
    while (j < html.size() && is_ascii_alnum(html[j])) ++j;
    if (j == name_start) continue;
    if (++tags > kMaxTags) return false;
    const std::string name = ascii_lowercase(html.substr(name_start, j - name_start));
    const auto gt = html.find('>', j);
    const bool self_closing = gt != std::string_view::npos && html[gt - 1] == '/';
    if (counts_for_nesting(name) && !self_closing) {
      if (closing) {
        depth = std::max(0, depth - 1);
      } else if (++depth > kMaxNesting) {
        return false;
      }
    }
    if (gt == std::string_view::npos) break;
    i = gt;
  }
  return true;
}

bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

// Line breaks an element puts around itself: 2 for paragraphs and headings, 1 for
// other blocks, 0 for inline elements.
int block_breaks(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_HR:
      return 2;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION:
      return 1;
    default:
      return 0;
  }
}

// Collects text with collapsed white space and at most one empty line in a row.
class TextWriter {
 public:
  void text(std::string_view s, bool preformatted) {
    for (char c : s) {
      if (preformatted) {
        if (c == '\n') {
          hard_break();
        } else if (c != '\r') {
          put(c);
        }
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
      } else {
        put(c);
      }
    }
  }
  void breaks(int n) { breaks_ = std::max(breaks_, n); }
  void hard_break() {
    breaks_ = std::min(breaks_ + 1, 2);
    forced_ = true;
  }
  std::string finish() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    return std::move(out_);
  }

 private:
  void put(char c) {
    if (breaks_ > 0 && (!out_.empty() || forced_)) {
      while (!out_.empty() && out_.back() == ' ') out_.pop_back();
      out_.append(static_cast<std::size_t>(breaks_), '\n');
    } else if (space_ && !out_.empty() && out_.back() != '\n') {
      out_.push_back(' ');
    }
    breaks_ = 0;
    forced_ = false;
    space_ = false;
    out_.push_back(c);
  }
  std::string out_;
  int breaks_ = 0;
  bool forced_ = false;
  bool space_ = false;
};

std::string gumbo_to_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the error list would copy the open-element stack per error
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  TextWriter writer;
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
  };
  std::vector<Frame> stack{{output->root, 0}};
  int preformatted = 0;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const GumboNode* node = frame.node;
    if (node->type != GUMBO_NODE_ELEMENT) {
      if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        writer.text(node->v.text.text, preformatted > 0);
      }
      stack.pop_back();
      continue;
    }
    const GumboElement& element = node->v.element;
    if (frame.next_child == 0) {
      if (skipped(element.tag)) {
        stack.pop_back();
        continue;
      }
      if (element.tag == GUMBO_TAG_BR) writer.hard_break();
      if (element.tag == GUMBO_TAG_PRE) ++preformatted;
      writer.breaks(block_breaks(element.tag));
      if (element.tag == GUMBO_TAG_LI) writer.text("- ", true);
    }
    if (frame.next_child < element.children.length) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[frame.next_child++]);
      stack.push_back({child, 0});  // invalidates `frame`
      continue;
    }
    if (element.tag == GUMBO_TAG_PRE) --preformatted;
    if (element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH) writer.text(" ", false);
    writer.breaks(block_breaks(element.tag));
    stack.pop_back();
  }
  gumbo_destroy_output(&options, output);
  return writer.finish();
}

}  // namespace

std::string html_to_text(std::string_view html) {
  if (suits_html_parser(html)) return gumbo_to_text(html);
  std::string text = strip_tags(html);
  const std::string_view kept = trim_unicode_whitespace(text);
  const std::size_t start = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(start + kept.size());
  text.erase(0, start);
  return text;
}

std::string text_to_html(std::string_view text) {
  // Two passes, so that a large text is never copied while the result grows.
  const auto replacement = [&](std::size_t i) -> std::string_view {
    switch (text[i]) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&quot;";
      case '\'': return "&#39;";
      case '\r': return i + 1 < text.size() && text[i + 1] == '\n' ? "" : "<br>";
      case '\n': return "<br>\n";
      default: return text.substr(i, 1);
    }
  };
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size(); ++i) size += replacement(i).size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < text.size(); ++i) out += replacement(i);
  return out;
}

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      out.push_back(' ');
      in_tag = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace bv
