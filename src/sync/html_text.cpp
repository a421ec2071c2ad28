#include "sync/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace bv {
namespace {

// The HTML parser's cost grows with the depth of its stack of open elements times
// the number of tokens, and its memory with the nodes it creates (elements it reopens
// count too); beyond these limits the plain tag stripper serves.
constexpr std::size_t kMaxNesting = 256;
constexpr std::size_t kMaxTags = 100'000;
constexpr std::size_t kMaxParserBytes = 8u << 20;
constexpr std::size_t kMaxWork = 8'000'000;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What the tree builder's rules ask of a tag name, looked up once per tag.
enum TagTrait : std::uint32_t {
  kVoid = 1u << 0,
  kFormatting = 1u << 1,
  kSpecial = 1u << 2,  // an unmatched end tag stops looking down the stack here
  kHeading = 1u << 3,
  kClosesParagraph = 1u << 4,  // its start tag closes an open paragraph first
  kTablePart = 1u << 5,
  kRawText = 1u << 6,  // its content is text up to its own end tag
  kBoundsScope = 1u << 7,  // ends every kind of scope but the table scope
  kBoundsTableScope = 1u << 8,
  kBoundsListScope = 1u << 9,
  kBoundsButtonScope = 1u << 10,
  kOpensMarker = 1u << 11,  // formatting elements opened inside stay inside
  kImpliedEnd = 1u << 12,  // closed by the end tag of an element around it
  kEndInScope = 1u << 13,  // its end tag closes it wherever it is open in scope
  kCell = 1u << 14,
  kIntegration = 1u << 15,  // inside SVG or MathML, its content is HTML again
};

std::uint32_t tag_traits(std::string_view name) {
  static const auto* const table = [] {
    auto* t = new std::unordered_map<std::string_view, std::uint32_t>;
    const auto add = [t](std::uint32_t trait, std::initializer_list<std::string_view> names) {
      for (const auto n : names) (*t)[n] |= trait;
    };
    add(kVoid, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                "isindex", "keygen", "link", "meta", "param", "source", "track", "wbr"});
    add(kFormatting, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
    add(kSpecial,
        {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
         "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
         "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5",
         "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "isindex", "li", "link",
         "listing", "main", "marquee", "menu", "menuitem", "meta", "nav", "noembed", "noframes", "noscript",
         "object", "ol", "p", "param", "plaintext", "pre", "script", "section", "select", "source", "style",
         "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track",
         "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
    add(kHeading, {"h1", "h2", "h3", "h4", "h5", "h6"});
    add(kClosesParagraph, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl",
                           "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "menu", "nav", "ol", "p",
                           "section", "summary", "ul", "pre", "listing", "li", "dd", "dt", "h1", "h2", "h3", "h4",
                           "h5", "h6"});
    add(kTablePart, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"});
    add(kRawText, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
    add(kBoundsScope, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo",
                       "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
    add(kBoundsTableScope, {"html", "table", "template"});
    add(kBoundsListScope, {"ol", "ul"});
    add(kBoundsButtonScope, {"button"});
    add(kOpensMarker, {"applet", "marquee", "object", "template"});
    add(kImpliedEnd, {"dd", "dt", "li", "option", "optgroup", "p", "rp", "rt"});
    add(kEndInScope, {"address", "article", "aside", "blockquote", "button", "center", "details", "dir", "div", "dl",
                      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "menu", "nav",
                      "ol", "pre", "section", "summary", "ul", "p", "li", "dd", "dt", "applet", "marquee", "object",
                      "table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"});
    add(kCell, {"td", "th", "caption"});
    add(kIntegration, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext"});
    return t;
  }();
  const auto it = table->find(name);
  return it == table->end() ? 0 : it->second;
}

enum class Scope { normal, button, list, table };

bool bounds(std::uint32_t traits, Scope scope) {
  switch (scope) {
    case Scope::table: return (traits & kBoundsTableScope) != 0;
    case Scope::list: return (traits & (kBoundsScope | kBoundsListScope)) != 0;
    case Scope::button: return (traits & (kBoundsScope | kBoundsButtonScope)) != 0;
    case Scope::normal: break;
  }
  return (traits & kBoundsScope) != 0;
}

// A model of the HTML tree builder's stack of open elements and its list of
// formatting elements to reopen. It follows the builder where that keeps the stack
// short (implied end tags, tables, ruby, adoption of misnested formatting) and
// otherwise keeps an element open: it may see the tree deeper than the parser
// builds it, never shallower, so the limits hold for the real parse.
class TreeShape {
 public:
  // False once a limit is exceeded.
  bool ok() const { return ok_; }

  void start_tag(std::string name, std::string_view attributes, bool self_closing) {
    count_token();
    const std::uint32_t traits = tag_traits(name);
    if (in_foreign()) {
      if (!self_closing) push(std::move(name), traits, true);
      return;
    }
    if ((traits & kVoid) != 0) {
      if (name == "hr") close_paragraph();
      reconstruct();
      return;
    }
    if (name == "svg" || name == "math") {
      reconstruct();
      if (!self_closing) push(std::move(name), traits, true);
      return;
    }
    if ((traits & kTablePart) != 0) return table_part(std::move(name), traits);
    if ((traits & kClosesParagraph) != 0) {
      if (name == "li" || name == "dd" || name == "dt") close_list_item(name);
      close_paragraph();
      if ((traits & kHeading) != 0 && current_has(kHeading)) pop();
      push(std::move(name), traits, false);
      return;
    }
    if ((traits & kFormatting) != 0) {
      if ((name == "a" && formatting_entry("a") != npos) || (name == "nobr" && in_scope("nobr", Scope::normal))) {
        adopt(name);
      }
      reconstruct();
      push(name, traits, false);
      add_formatting(std::move(name), attributes);
      return;
    }
    if (name == "option" || name == "optgroup") {
      if (current_is("option")) pop();
    } else if (name == "rp" || name == "rt") {
      if (in_scope("ruby", Scope::normal)) implied_end_tags();
    }
    reconstruct();
    push(std::move(name), traits, false);
    if ((traits & kOpensMarker) != 0) formatting_.push_back({"", {}, kMarkerId});
  }

  void end_tag(const std::string& name) {
    count_token();
    const std::uint32_t traits = tag_traits(name);
    if (in_foreign()) return close_other(name);
    if ((traits & kFormatting) != 0) return adopt(name);
    if ((traits & kHeading) != 0) return close_heading();
    if ((traits & kEndInScope) != 0) return close_in_scope(name, traits);
    if (name == "form") return close_form();
    if (!one_of(name, {"body", "html", "br"})) close_other(name);
  }

  // Text in the body reopens the formatting elements that were closed around it.
  void text() { reconstruct(); }

  // Whether the element now open is foreign (SVG or MathML) content, where most
  // HTML rules do not apply.
  bool in_foreign() const { return !open_.empty() && open_.back().foreign && !current_has(kIntegration); }

  // Whether `name` opens raw text here.
  bool opens_raw_text(std::string_view name) const { return !in_foreign() && (tag_traits(name) & kRawText) != 0; }

 private:
  static constexpr std::size_t npos = std::string::npos;
  static constexpr unsigned kMarkerId = 0;

  struct Open {
    std::string name;
    std::uint32_t traits;
    bool foreign;
    unsigned id;
  };
  struct Formatting {
    std::string name;
    std::string_view attributes;
    unsigned id;  // the element it stands for; kMarkerId for a scope marker
  };

  void count_token() {
    if (++tags_ > kMaxTags) ok_ = false;
    spend(open_.size() + 1);
  }
  void spend(std::size_t work) {
    work_ += work;
    if (work_ > kMaxWork) ok_ = false;
  }

  void push(std::string name, std::uint32_t traits, bool foreign) {
    open_.push_back({std::move(name), traits, foreign, ++last_id_});
    is_open_.push_back(true);
    if (open_.size() > kMaxNesting) ok_ = false;
  }
  void push_implied(std::string_view name) { push(std::string(name), tag_traits(name), false); }
  void pop() {
    is_open_[open_.back().id - 1] = false;
    open_.pop_back();
  }
  bool is_open(unsigned id) const { return id != kMarkerId && is_open_[id - 1]; }
  bool current_is(std::string_view name) const {
    return !open_.empty() && open_.back().name == name && !open_.back().foreign;
  }
  bool current_has(std::uint32_t trait) const { return !open_.empty() && (open_.back().traits & trait) != 0; }

  // Index of the HTML element `name` in scope, or npos.
  std::size_t scope_index(std::string_view name, Scope scope) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
      const Open& e = open_[i];
      if (e.name == name && !e.foreign) return i;
      if (bounds(e.traits, scope)) return npos;
    }
    return npos;
  }
  bool in_scope(std::string_view name, Scope scope) const { return scope_index(name, scope) != npos; }

  // Pops elements down to and including index `i`; a closed table cell also closes
  // the formatting elements opened inside it.
  void pop_to(std::size_t i, bool closing_cells) {
    while (open_.size() > i) {
      const bool cell = current_has(kCell);
      pop();
      if (closing_cells && cell) clear_to_marker();
    }
  }

  void implied_end_tags() {
    while (current_has(kImpliedEnd) && !open_.back().foreign) pop();
  }

  void close_paragraph() {
    const std::size_t p = scope_index("p", Scope::button);
    if (p != npos) pop_to(p, false);
  }

  // A list item closes the open item of its kind unless a block stands between.
  void close_list_item(std::string_view name) {
    const bool definition = name != "li";
    for (std::size_t i = open_.size(); i-- > 0;) {
      const Open& e = open_[i];
      if (e.foreign) return;
      if (definition ? (e.name == "dd" || e.name == "dt") : e.name == "li") return pop_to(i, false);
      if ((e.traits & kSpecial) != 0 && !one_of(e.name, {"address", "div", "p"})) return;
    }
  }

  // Table parts close what is open inside the nearest table down to the context
  // they belong in, opening the parts the table implies.
  void table_part(std::string name, std::uint32_t traits) {
    const std::size_t table = scope_index("table", Scope::table);
    if (table == npos) return;  // outside a table these tags are ignored
    const auto context = [&](std::initializer_list<std::string_view> names) {
      std::size_t i = open_.size();
      while (i > table + 1 && !one_of(open_[i - 1].name, names)) --i;
      pop_to(i, true);
    };
    if (name == "td" || name == "th") {
      context({"tr", "tbody", "thead", "tfoot"});
      if (current_is("table")) push_implied("tbody");
      if (!current_is("tr")) push_implied("tr");
    } else if (name == "tr") {
      context({"tbody", "thead", "tfoot"});
      if (current_is("table")) push_implied("tbody");
    } else {
      context({});
    }
    if (name == "col") return push_implied("colgroup");
    push(std::move(name), traits, false);
    if ((traits & kCell) != 0) formatting_.push_back({"", {}, kMarkerId});
  }

  void close_in_scope(const std::string& name, std::uint32_t traits) {
    Scope scope = Scope::normal;
    if (name == "p") scope = Scope::button;
    if (name == "li") scope = Scope::list;
    if ((traits & kTablePart) != 0 || name == "table") scope = Scope::table;
    const std::size_t i = scope_index(name, scope);
    if (i == npos) return;
    pop_to(i, true);
    if ((traits & kOpensMarker) != 0) clear_to_marker();
  }

  void close_heading() {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if ((open_[i].traits & kHeading) != 0 && !open_[i].foreign) return pop_to(i, false);
      if (bounds(open_[i].traits, Scope::normal)) return;
    }
  }

  // A form's end tag takes the form off the stack and leaves what it holds open.
  void close_form() {
    const std::size_t i = scope_index("form", Scope::normal);
    if (i == npos) return;
    is_open_[open_[i].id - 1] = false;
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void close_other(const std::string& name) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].name == name) return pop_to(i, false);
      if ((open_[i].traits & kSpecial) != 0 && !open_[i].foreign) return;
    }
  }

  // The last formatting entry of `name` after the last marker, or npos.
  std::size_t formatting_entry(std::string_view name) const {
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].id == kMarkerId) return npos;
      if (formatting_[i].name == name) return i;
    }
    return npos;
  }

  // A formatting end tag. Where a block was opened inside the formatting element,
  // the builder moves elements around without making the stack shorter; the model
  // then keeps the stack as it is.
  void adopt(const std::string& name) {
    const std::size_t entry = formatting_entry(name);
    if (entry == npos) return close_other(name);
    const unsigned id = formatting_[entry].id;
    if (!is_open(id)) {
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
      return;
    }
    std::size_t i = open_.size();
    while (open_[i - 1].id != id) {
      if (bounds(open_[i - 1].traits, Scope::normal)) return;
      --i;
    }
    for (std::size_t k = i; k < open_.size(); ++k) {
      if ((open_[k].traits & kSpecial) != 0) return;
    }
    pop_to(i - 1, false);
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(entry));
  }

  // At most three equal entries after the last marker; the oldest gives way.
  void add_formatting(std::string name, std::string_view attributes) {
    std::size_t equal = 0;
    std::size_t oldest = npos;
    for (std::size_t i = formatting_.size(); i-- > 0 && formatting_[i].id != kMarkerId;) {
      if (formatting_[i].name == name && formatting_[i].attributes == attributes) {
        ++equal;
        oldest = i;
      }
    }
    if (equal >= 3) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(oldest));
    formatting_.push_back({std::move(name), attributes, open_.back().id});
  }

  void clear_to_marker() {
    while (!formatting_.empty()) {
      const bool marker = formatting_.back().id == kMarkerId;
      formatting_.pop_back();
      if (marker) return;
    }
  }

  // Formatting elements closed by something else are opened again, each a new node.
  void reconstruct() {
    if (formatting_.empty() || formatting_.back().id == kMarkerId || is_open(formatting_.back().id)) return;
    std::size_t i = formatting_.size() - 1;
    while (i > 0 && formatting_[i - 1].id != kMarkerId && !is_open(formatting_[i - 1].id)) --i;
    for (; i < formatting_.size() && ok_; ++i) {
      push(formatting_[i].name, kFormatting, false);
      formatting_[i].id = open_.back().id;
      spend(open_.size());
    }
  }

  std::vector<Open> open_;
  std::vector<bool> is_open_;  // by element id - 1
  std::vector<Formatting> formatting_;
  unsigned last_id_ = 0;
  std::size_t tags_ = 0;
  std::size_t work_ = 0;
  bool ok_ = true;
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads a tag from just after its name to its ">", as the tokenizer does: quoted
// values may hold ">". Returns the position after ">" (npos at the end of input,
// where the tag is dropped) and whether it closes itself.
std::size_t tag_end(std::string_view html, std::size_t i, bool& self_closing) {
  self_closing = false;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '>') return i + 1;
    if (is_tag_space(c)) {
      ++i;
      continue;
    }
    if (c == '/') {
      self_closing = i + 1 < html.size() && html[i + 1] == '>';
      ++i;
      continue;
    }
    // An attribute: a name (its first character may be anything but a delimiter),
    // then optionally "=" and a value.
    ++i;
    while (i < html.size() && !is_tag_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::size_t j = i;
    while (j < html.size() && is_tag_space(html[j])) ++j;
    if (j >= html.size() || html[j] != '=') continue;
    ++j;
    while (j < html.size() && is_tag_space(html[j])) ++j;
    if (j >= html.size()) return std::string_view::npos;
    if (html[j] == '"' || html[j] == '\'') {
      const auto close = html.find(html[j], j + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 1;
    } else {
      while (j < html.size() && !is_tag_space(html[j]) && html[j] != '>') ++j;
      i = j;
    }
  }
  return std::string_view::npos;
}

// Whether `html` at `i` holds "</name" followed by a character that ends a tag name.
bool end_tag_at(std::string_view html, std::size_t i, std::string_view name) {
  if (html.compare(i, 2, "</") != 0 || i + 2 + name.size() >= html.size()) return false;
  if (!ascii_iequals(html.substr(i + 2, name.size()), name)) return false;
  const char after = html[i + 2 + name.size()];
  return is_tag_space(after) || after == '/' || after == '>';
}

// Where the raw text of a script, style, textarea or similar element ends: the
// position of its end tag, or npos. Script text follows the tokenizer's escapes,
// where "<!--" and a nested "<script" hide an end tag.
std::size_t raw_text_end(std::string_view html, std::size_t i, std::string_view name) {
  if (name != "script") {
    for (auto lt = html.find('<', i); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
      if (end_tag_at(html, lt, name)) return lt;
    }
    return std::string_view::npos;
  }
  enum { data, escaped, double_escaped } state = data;
  for (; i < html.size(); ++i) {
    if (html[i] == '-' && state != data && html.compare(i, 3, "-->") == 0) {
      state = data;
      i += 2;
    } else if (html[i] == '<') {
      if (state == data && html.compare(i, 4, "<!--") == 0) {
        state = escaped;
        i += 1;  // the dashes may also end the escape: "<!-->"
      } else if (end_tag_at(html, i, "script")) {
        if (state != double_escaped) return i;
        state = escaped;
      } else if (state == escaped && i + 7 < html.size() && ascii_iequals(html.substr(i + 1, 6), "script") &&
                 (is_tag_space(html[i + 7]) || html[i + 7] == '/' || html[i + 7] == '>')) {
        state = double_escaped;
      }
    }
  }
  return std::string_view::npos;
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

// Whether the document stays within the parser's comfortable limits, judged by
// reading its tags as the tokenizer does and following them in the tree model.
bool suits_html_parser(std::string_view html) {
  if (html.size() > kMaxParserBytes) return false;
  TreeShape shape;
  std::size_t i = 0;
  while (i < html.size() && shape.ok()) {
    const auto lt = html.find('<', i);
    if (lt != i) shape.text();
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    const char next = html[lt + 1];
    std::size_t after = std::string_view::npos;
    if (next == '!' && html.compare(lt, 4, "<!--") == 0) {
      // Comments end at "-->" or "--!>"; "<!-->" and "<!--->" are empty ones.
      if (html.compare(lt + 4, 1, ">") == 0) {
        after = lt + 5;
      } else if (html.compare(lt + 4, 2, "->") == 0) {
        after = lt + 6;
      } else {
        const auto a = html.find("-->", lt + 4);
        const auto b = html.find("--!>", lt + 4);
        if (a != std::string_view::npos && a <= b) after = a + 3;
        if (b != std::string_view::npos && b < a) after = b + 4;
      }
    } else if (next == '!' && shape.in_foreign() && html.compare(lt, 9, "<![CDATA[") == 0) {
      const auto end = html.find("]]>", lt + 9);
      if (end != std::string_view::npos) after = end + 3;
    } else if (next == '!' || next == '?' || (next == '/' && !(lt + 2 < html.size() && is_ascii_alpha(html[lt + 2])))) {
      // Bogus comments (declarations, processing instructions, "</" without a name).
      const auto gt = html.find('>', lt + 2);
      if (gt != std::string_view::npos) after = gt + 1;
    } else if (is_ascii_alpha(next) || next == '/') {
      const bool closing = next == '/';
      const std::size_t name_start = lt + (closing ? 2 : 1);
      std::size_t name_end = name_start;
      while (name_end < html.size() && !is_tag_space(html[name_end]) && html[name_end] != '/' &&
             html[name_end] != '>') {
        ++name_end;
      }
      bool self_closing = false;
      after = tag_end(html, name_end, self_closing);
      if (after == std::string_view::npos) break;
      std::string name = ascii_lowercase(html.substr(name_start, name_end - name_start));
      if (closing) {
        shape.end_tag(name);
      } else if (name == "plaintext" && !shape.in_foreign()) {
        break;  // the rest of the document is text
      } else if (shape.opens_raw_text(name)) {
        // Opened and closed around text the parser never reads as tags.
        const auto end = raw_text_end(html, after, name);
        if (end == std::string_view::npos) break;
        after = end;
      } else {
        const std::string_view attributes = html.substr(name_end, after - name_end);
        shape.start_tag(std::move(name), attributes, self_closing);
      }
    } else {
      after = lt + 1;  // a "<" that starts no tag is text
      shape.text();
    }
    if (after == std::string_view::npos) break;
    i = after;
  }
  return shape.ok();
}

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
