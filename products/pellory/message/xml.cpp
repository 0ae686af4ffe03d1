/*
 * Turns payment records into XML text and reads such text back. The Generate functions drive one
 * Writer from the root element down, and the Writer escapes the values and indents the elements.
 * The Parse functions hand the raw bytes to Load, which scans them with WellFormedness before
 * pugixml builds a tree, then walk that tree with Children by local name and copy texts into a
 * record. Amount and transaction count are converted only after the walk. Neither direction checks
 * the content of the other fields, so a missing element simply leaves its field empty.
 */
#include "products/pellory/message/xml.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "platform/text/text.h"

namespace vantri::pellory::message {

const Error ErrPacs008Nil = NewError("pacs.008 报文为空");
const Error ErrPacs002Nil = NewError("pacs.002 报文为空");
// Also what a pacs.008 without any IntrBkSttlmAmt ends in: ParsePacs008 then converts an empty
// text and wraps this error.
const Error ErrAmountEmpty = NewError("金额为空");

namespace {

constexpr std::string_view kXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// U+FFFD in UTF-8, written in place of whatever XML cannot carry.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The characters XML 1.0 allows: tab, line feed and carriage return are the only controls below
// 0x20, and surrogates, U+FFFE and U+FFFF are out. Writer and reader share this test, so the text
// written here passes the character scan when it is read back.
bool InXMLCharRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Escaped text for element content and attribute values alike.
void AppendEscaped(std::string& out, std::string_view s) {
  // ASCII bytes that need neither escaping nor decoding. They are copied in whole runs, and
  // everything else takes the slower path one character at a time.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = text::DecodeUtf8(s, i, cp);
    // Only one byte is skipped after a failed decoding, so each invalid byte yields its own
    // replacement and the loop picks up again at the next possible character. Two stray 0xFF bytes
    // give two replacements.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Tab, line feed and carriage return are written as references because an XML reader may
      // normalise the raw characters: in an attribute they turn into blanks, and a raw carriage
      // return in text becomes a line feed.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (InXMLCharRange(cp)) {
          out.append(s.substr(i, n));
        } else {
          out += kReplacement;
        }
    }
    i += n;
  }
}

// Writes elements with two blanks of indentation per level. An element is
// either a leaf (one line, text between its tags) or a container whose end
// tag stands on its own line; a container without children is a leaf with
// empty text.
class Writer {
 public:
  Writer() {
    out_.reserve(2048);
    out_.append(kXMLHeader);
  }

  void Open(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {}) {
    // The start tag comes before the push, because StartTag indents by the current depth and marks
    // the element on top of the stack as a parent. Pushed first, the element would count as its
    // own child.
    StartTag(name, attrs);
    stack_.push_back({name, false});
  }
  void Close() {
    // Needs an open element. The frame is copied and popped before Indent, so that the end tag
    // lines up with its start tag; with no children it follows the start tag directly.
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.has_children) Indent();
    EndTag(f.name);
  }
  void Leaf(std::string_view name, std::string_view text,
            std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {}) {
    StartTag(name, attrs);
    AppendEscaped(out_, text);
    EndTag(name);
  }
  void LeafIf(std::string_view name, std::string_view text) {
    if (!text.empty()) Leaf(name, text);
  }
  // Nested containers around one leaf, written only for non-empty text.
  void ChainIf(std::initializer_list<std::string_view> path, std::string_view text) {
    if (text.empty()) return;
    // The path must hold at least one name. For Id, OrgId, Othr, Id and the text "A1" this opens
    // three containers, writes the last Id as the leaf and closes the three again.
    auto last = path.end() - 1;
    for (auto it = path.begin(); it != last; ++it) Open(*it);
    Leaf(*last, text);
    for (auto it = path.begin(); it != last; ++it) Close();
  }

  // Hands over the buffer, so it is the last call on a Writer, made after each Open has had its
  // Close.
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    // A view, not a copy: the name given to Open must live until the matching Close. The callers
    // here pass literals.
    std::string_view name;
    bool has_children;
  };

  void Indent() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  void StartTag(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
    // Leaves and containers both pass through here, so a parent learns of either kind of child.
    // The root element skips this, since the header already ends in a line feed.
    if (!stack_.empty()) {
      stack_.back().has_children = true;
      Indent();
    }
    out_ += '<';
    out_.append(name);
    for (const auto& [k, v] : attrs) {
      out_ += ' ';
      out_.append(k);
      out_ += "=\"";
      AppendEscaped(out_, v);
      out_ += '"';
    }
    out_ += '>';
  }
  void EndTag(std::string_view name) {
    out_ += "</";
    out_.append(name);
    out_ += '>';
  }

  std::string out_;
  std::vector<Frame> stack_;
};

// True for empty text as well, so callers that need at least one digit test the length themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---- well-formedness

// pugixml reads leniently: it takes a lone "&", an unknown entity, any byte
// and any declared encoding. Scan first and refuse what XML does not allow.
bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offsets count bytes from the start of the input, a byte order mark included.
Error AtOffset(std::string what, std::size_t offset) {
  return NewError(std::move(what) + " at offset " + std::to_string(offset));
}

bool IsNameStartChar(std::uint32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(std::uint32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// An XML name; pugixml takes any byte above 0x7F as a name character.
bool IsXMLName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0 || !(i == 0 ? IsNameStartChar(cp) : IsNameChar(cp))) return false;
    i += n;
  }
  return true;
}

// One forward pass over the bytes. Each step starts at pos_, moves it past what it has accepted
// and reports the first problem as an error. End tags are counted but not matched by name with
// their start tags, which is left to the pugixml parse that follows in Load.
class WellFormedness {
 public:
  explicit WellFormedness(std::string_view data) : s_(data) {}

  Status Check() {
    // This goes first: the later steps search for single ASCII bytes such as "<" and may do so
    // only because in valid UTF-8 such a byte is never part of a longer character.
    VT_CHECK(Characters());
    if (s_.substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
    // The white space after the five characters tells a declaration from a processing instruction
    // such as "<?xml-stylesheet", which Markup handles.
    if (s_.substr(pos_).starts_with("<?xml") && s_.size() > pos_ + 5 && IsXMLSpace(s_[pos_ + 5])) {
      VT_CHECK(Declaration());
    }
    while (pos_ < s_.size()) {
      if (s_[pos_] == '<') {
        VT_CHECK(Markup());
      } else {
        VT_CHECK(Text());
      }
    }
    return {};
  }

 private:
  // Every byte is UTF-8 and every code point an XML character.
  Status Characters() const {
    for (std::size_t i = 0; i < s_.size();) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (c >= 0x20 && c < 0x80) {
        ++i;
        continue;
      }
      std::uint32_t cp = 0;
      std::size_t n = text::DecodeUtf8(s_, i, cp);
      if (n == 0) return Fail(AtOffset("invalid UTF-8", i));
      if (!InXMLCharRange(cp)) {
        // Even a full 32-bit value needs only 11 bytes here: "U+", eight digits and the
        // terminator.
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
        return Fail(AtOffset(std::string("character ") + name + " not allowed", i));
      }
      i += n;
    }
    return {};
  }

  // <?xml version="1.x" [encoding="..."] [standalone="yes|no"] ?>; only
  // UTF-8 is read, so another declared encoding is refused.
  Status Declaration() {
    std::size_t start = pos_;
    std::size_t end = s_.find("?>", pos_);
    if (end == std::string_view::npos) return Fail(AtOffset("unterminated XML declaration", start));
    // What stands between "<?xml" and "?>". The errors below keep pointing at the start of the
    // declaration because pos_ has already moved past it.
    std::string_view body = s_.substr(pos_ + 5, end - pos_ - 5);
    pos_ = end + 2;
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    std::size_t i = 0;
    while (true) {
      std::size_t spaces = i;
      while (i < body.size() && IsXMLSpace(body[i])) ++i;
      if (i == body.size()) break;
      // White space must precede each attribute, so version="1.0"encoding="UTF-8" without a blank
      // between the two is refused.
      if (i == spaces) return Fail(AtOffset("malformed XML declaration", start));
      std::size_t eq = body.find('=', i);
      if (eq == std::string_view::npos) return Fail(AtOffset("malformed XML declaration", start));
      std::string_view name = body.substr(i, eq - i);
      while (!name.empty() && IsXMLSpace(name.back())) name.remove_suffix(1);
      i = eq + 1;
      while (i < body.size() && IsXMLSpace(body[i])) ++i;
      if (i == body.size() || (body[i] != '"' && body[i] != '\'')) {
        return Fail(AtOffset("malformed XML declaration", start));
      }
      // The value ends at the same kind of quote that opened it; the other kind may appear inside.
      std::size_t close = body.find(body[i], i + 1);
      if (close == std::string_view::npos) return Fail(AtOffset("malformed XML declaration", start));
      attrs.emplace_back(name, body.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    // Looks for a name at one fixed position, which is how the prescribed order is enforced. With
    // version, standalone, encoding, no encoding is found at position 1, standalone is accepted
    // there, k ends at 2 while there are three attributes, and the final comparison refuses the
    // declaration. Unknown and repeated attributes are caught the same way.
    auto value = [&](std::size_t k, std::string_view name) -> const std::string_view* {
      return k < attrs.size() && attrs[k].first == name ? &attrs[k].second : nullptr;
    };
    const std::string_view* version = value(0, "version");
    // "1.0" and "1.10" pass; "1." is too short and "2.0" has the wrong start.
    if (version == nullptr || version->size() < 3 || !version->starts_with("1.") || !AllDigits(version->substr(2))) {
      return Fail(AtOffset("XML declaration without a valid version", start));
    }
    std::size_t k = 1;
    if (const std::string_view* enc = value(k, "encoding")) {
      if (!text::EqualFold(*enc, "UTF-8")) {
        return Fail(NewError("encoding " + text::Quote(*enc) + " declared, only UTF-8 is read"));
      }
      ++k;
    }
    if (const std::string_view* sa = value(k, "standalone")) {
      if (*sa != "yes" && *sa != "no") return Fail(AtOffset("malformed XML declaration", start));
      ++k;
    }
    if (k != attrs.size()) return Fail(AtOffset("malformed XML declaration", start));
    return {};
  }

  // Chooses the step by the opening characters, with Tag for whatever matches none of them. Other
  // declarations such as "<!ELEMENT" therefore end in Tag, where "!" cannot start a name.
  Status Markup() {
    std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("<!--")) return Comment();
    if (rest.starts_with("<![CDATA[")) {
      if (depth_ == 0) return Fail(AtOffset("character data outside the root element", pos_));
      // The search starts behind the nine opening characters. The content is skipped unread, since
      // "<" and "&" are plain text in a CDATA section.
      std::size_t end = s_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return Fail(AtOffset("unterminated CDATA section", pos_));
      pos_ = end + 3;
      return {};
    }
    if (rest.starts_with("<!DOCTYPE")) return Fail(NewError("document type declaration not allowed"));
    if (rest.starts_with("<?")) {
      std::size_t end = s_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) return Fail(AtOffset("unterminated processing instruction", pos_));
      std::string_view target = s_.substr(pos_ + 2, end - pos_ - 2);
      // A target without data after it has no white space, and the search then gives npos; the
      // minimum turns that into the full length.
      target = target.substr(0, std::min(target.size(), target.find_first_of(" \t\r\n")));
      if (target == "xml") return Fail(AtOffset("XML declaration allowed only at the start", pos_));
      if (!IsXMLName(target) || text::EqualFold(target, "xml")) {
        return Fail(AtOffset("invalid processing instruction target " + text::Quote(target), pos_ + 2));
      }
      pos_ = end + 2;
      return {};
    }
    return Tag();
  }

  Status Comment() {
    std::size_t start = pos_;
    // Starts after "<!--", so the opening dashes cannot serve as the closing ones. The first "--"
    // found has to be the end: both "a--b" and a comment closed by "--->" are refused.
    std::size_t dashes = s_.find("--", pos_ + 4);
    if (dashes == std::string_view::npos) return Fail(AtOffset("unterminated comment", start));
    if (dashes + 2 >= s_.size() || s_[dashes + 2] != '>') return Fail(AtOffset("\"--\" in comment", dashes));
    pos_ = dashes + 3;
    return {};
  }

  // A start, empty or end tag: its names are XML names, its attribute
  // values are checked for "<" and references and its attribute names for
  // repeats.
  Status Tag() {
    std::size_t start = pos_;
    bool end_tag = s_.substr(pos_).starts_with("</");
    // One root only: once it is closed, a further start or empty tag at depth 0 is refused.
    if (!end_tag && depth_ == 0 && root_done_) return Fail(AtOffset("content after the root element", start));
    // The attributes' names and offsets; the first name is the element's.
    std::vector<std::pair<std::string_view, std::size_t>> attrs;
    bool element_name = true;
    std::size_t name_start = std::string_view::npos;
    // Finishes the name being read, if there is one, and is called wherever a name can stop: at a
    // quote, white space, "=", "/" and the closing ">". The first name is the element's and stays
    // out of attrs, so that an attribute may have the same name as its element.
    auto end_name = [&](std::size_t end) -> Status {
      if (name_start == std::string_view::npos) return {};
      std::string_view name = s_.substr(name_start, end - name_start);
      if (!IsXMLName(name)) return Fail(AtOffset("invalid name " + text::Quote(name), name_start));
      if (!element_name) attrs.emplace_back(name, name_start);
      element_name = false;
      name_start = std::string_view::npos;
      return {};
    };
    std::size_t i = pos_ + (end_tag ? 2 : 1);
    // A ">" inside a quoted value does not end the tag, because the quote branch jumps straight to
    // the closing quote.
    while (i < s_.size() && s_[i] != '>') {
      char c = s_[i];
      if (c == '"' || c == '\'') {
        VT_CHECK(end_name(i));
        std::size_t close = s_.find(c, i + 1);
        if (close == std::string_view::npos) return Fail(AtOffset("unterminated attribute value", i));
        std::string_view value = s_.substr(i + 1, close - i - 1);
        if (auto lt = value.find('<'); lt != std::string_view::npos) {
          return Fail(AtOffset("\"<\" in attribute value", i + 1 + lt));
        }
        VT_CHECK(References(value, i + 1));
        i = close + 1;
        continue;
      }
      if (c == '<') return Fail(AtOffset("\"<\" in tag", i));
      bool name_char = !IsXMLSpace(c) && c != '=' && c != '/';
      if (!name_char) {
        VT_CHECK(end_name(i));
      } else if (name_start == std::string_view::npos) {
        name_start = i;
      }
      ++i;
    }
    if (i == s_.size()) return Fail(AtOffset("unterminated tag", start));
    VT_CHECK(end_name(i));
    VT_CHECK(UniqueNames(attrs));
    if (i == s_.size()) return Fail(AtOffset("unterminated tag", start));
    // A "/" inside a value cannot be taken for this one, since such a value still ends in its
    // quote right before the ">".
    bool empty = !end_tag && s_[i - 1] == '/';
    pos_ = i + 1;
    // The root is finished when its end tag brings the depth back to 0, or at once if it is an
    // empty element.
    if (end_tag) {
      if (depth_ > 0 && --depth_ == 0) root_done_ = true;
    } else if (empty) {
      if (depth_ == 0) root_done_ = true;
    } else {
      ++depth_;
    }
    return {};
  }

  // Sorted by name, each repeat follows the occurrence before it; the one
  // named is the first repeat in the document.
  static Status UniqueNames(std::vector<std::pair<std::string_view, std::size_t>>& attrs) {
    if (attrs.size() < 2) return {};
    std::sort(attrs.begin(), attrs.end());
    const std::pair<std::string_view, std::size_t>* first = nullptr;
    for (std::size_t k = 1; k < attrs.size(); ++k) {
      // In <e b="" a="" b="" a=""> the names sort as a, a, b, b. The repeated a at offset 18 is
      // met first, then the repeated b at offset 13 replaces it as the earlier one.
      if (attrs[k].first == attrs[k - 1].first && (first == nullptr || attrs[k].second < first->second)) {
        first = &attrs[k];
      }
    }
    if (first == nullptr) return {};
    return Fail(AtOffset("attribute " + text::Quote(first->first) + " redefined", first->second));
  }

  Status Text() {
    std::size_t start = pos_;
    std::size_t end = s_.find('<', pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view text = s_.substr(start, end - start);
    pos_ = end;
    // Outside the root only white space may stand. References are refused there too, as "&" is not
    // white space.
    if (depth_ == 0) {
      for (std::size_t k = 0; k < text.size(); ++k) {
        if (!IsXMLSpace(text[k])) {
          return Fail(AtOffset(root_done_ ? "content after the root element" : "text before the root element",
                               start + k));
        }
      }
      return {};
    }
    if (auto seq = text.find("]]>"); seq != std::string_view::npos) {
      return Fail(AtOffset("\"]]>\" in text", start + seq));
    }
    return References(text, start);
  }

  // Every "&" starts a character reference to an XML character or one of
  // the five predefined entities; no other entity is defined.
  Status References(std::string_view text, std::size_t base) const {
    // base is the offset of text in the whole input, so that errors point at the "&" itself.
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
      std::size_t semi = text.find(';', amp + 1);
      std::string_view ref = semi == std::string_view::npos ? std::string_view() : text.substr(amp + 1, semi - amp - 1);
      // A reference runs to the next ";". In "a & b; c" the part between is " b", whose blank
      // shows that the "&" stands alone. The same goes for an empty "&;" and for a second "&"
      // before the ";".
      if (ref.empty() || ref.find_first_of(" \t\r\n&") != std::string_view::npos) {
        return Fail(AtOffset("unescaped \"&\"", base + amp));
      }
      if (ref.front() == '#') {
        bool hex = ref.size() > 1 && ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The number must use up all the digits: "&#12a;" stops early and an overlong number sets
        // ec. "&#X41;" is refused too, since only a lower-case x selects hexadecimal. "&#0;"
        // converts, but is not an XML character.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' ||
            digits.front() == '-' || !InXMLCharRange(cp)) {
          return Fail(AtOffset("invalid character reference " + text::Quote(text.substr(amp, semi - amp + 1)),
                               base + amp));
        }
        continue;
      }
      if (ref != "amp" && ref != "lt" && ref != "gt" && ref != "quot" && ref != "apos") {
        return Fail(AtOffset("undefined entity " + text::Quote(text.substr(amp, semi - amp + 1)), base + amp));
      }
    }
    return {};
  }

  std::string_view s_;
  // The next byte to be examined; steps that fail may leave it anywhere, as the pass ends there.
  std::size_t pos_ = 0;
  // The number of elements open at pos_; 0 means before or after the root, and root_done_ tells
  // which.
  int depth_ = 0;
  bool root_done_ = false;
};

// ---- reading

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto pos = n.rfind(':');
  return pos == std::string_view::npos ? n : n.substr(pos + 1);
}

// The element's own character data, without that of nested elements.
std::string OwnText(const pugi::xml_node& n) {
  // The pieces are joined in order, so a<![CDATA[<]]>b reads as "a<b".
  std::string s;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

// Calls fn(local name, element) for each child element in document order;
// a later element of a name therefore replaces what an earlier one set.
template <class Fn>
void Children(const pugi::xml_node& parent, Fn&& fn) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) fn(LocalName(c.name()), c);
  }
}

// Loads data as one well-formed document and returns its root element,
// refusing a document type declaration (no DTD is ever read, no entity
// expanded).
Result<pugi::xml_node> Load(pugi::xml_document& doc, std::string_view data) {
  VT_CHECK(WellFormedness(data).Check());
  // parse_doctype makes a document type declaration show up as a node, which the loop below can
  // then refuse. parse_ws_pcdata keeps text of white space only, which pugixml would otherwise
  // drop. Without parse_wconv_attribute, white space in attribute values stays as it is instead of
  // turning into blanks.
  unsigned options = (pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata) & ~pugi::parse_wconv_attribute;
  pugi::xml_parse_result r = doc.load_buffer(data.data(), data.size(), options, pugi::encoding_utf8);
  if (!r) {
    return Fail(NewError(std::string(r.description()) + " at offset " + std::to_string(r.offset)));
  }
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_doctype) return Fail(NewError("document type declaration not allowed"));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(NewError("no root element"));
  if (LocalName(root.name()) != "Document") {
    return Fail(NewError("unexpected root element " + text::Quote(root.name()) + ", want \"Document\""));
  }
  return root;
}

// NbOfTxs: trimmed, empty reads as 0, else a signed 64-bit decimal integer.
Result<std::int64_t> ParseNbOfTxs(std::string_view s) {
  std::string_view t = text::TrimUnicodeSpace(s);
  if (t.empty()) return 0;
  auto v = text::ParseInt(t);
  if (!v) return Fail(NewError("NbOfTxs: invalid integer " + text::Quote(t)));
  return *v;
}

}  // namespace

// Reads a decimal amount into hundredths without floating point: "1,234.50" and "1.234,50" both
// give 123450, and "-0.05" gives -5. Blank text gives ErrAmountEmpty; other bad text gives an
// error that quotes the part at fault.
Result<std::int64_t> parseAmountToCents(std::string_view s) {
  std::string_view t = text::TrimUnicodeSpace(s);
  if (t.empty()) return Fail(ErrAmountEmpty);
  bool negative = false;
  if (t.front() == '-') {
    negative = true;
    // Trimming again allows blanks between the sign and the digits, as in "- 5".
    t = text::TrimUnicodeSpace(t.substr(1));
  }
  std::string int_part;
  std::string_view frac;
  // The last "." or "," is the decimal separator, whichever it is, and those before it are dropped
  // as grouping. "1,234" is thus 1 and the fraction "234", which is refused below for its third
  // digit.
  auto sep = t.find_last_of(".,");
  if (sep == std::string_view::npos) {
    int_part = std::string(t);
  } else {
    for (char c : t.substr(0, sep)) {
      if (c != '.' && c != ',') int_part += c;
    }
    frac = t.substr(sep + 1);
  }

  // Whole units: digits only (a leading "+" as a signed reading allows), and
  // the amount in hundredths must fit 64 bits.
  // One sign: a "+" may lead an amount, never follow its "-".
  std::string_view whole = int_part;
  if (!negative && !whole.empty() && whole.front() == '+') whole.remove_prefix(1);
  // A digit is needed before the separator: ".50" leaves the whole part empty and is refused.
  if (whole.empty() || !AllDigits(whole)) {
    return Fail(NewError("金额整数部分非法: " + text::Quote(int_part)));
  }
  unsigned __int128 units = 0;
  for (char c : whole) {
    units = units * 10 + static_cast<unsigned>(c - '0');
    // Stops before the 128-bit value could itself overflow on a very long number. What has been
    // reached is already above the limit tested below, so leaving early does not change the
    // result.
    if (units > static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max())) break;
  }

  unsigned cents = 0;
  if (!frac.empty()) {
    std::string two(frac.substr(0, 2));
    // One digit means tenths: "12.5" becomes "50" and gives 1250 in all. "12.3400" passes the
    // check below, "12.345" does not.
    two.resize(2, '0');
    if (!AllDigits(two)) return Fail(NewError("金额小数部分非法: " + text::Quote(two)));
    // Digits past the hundredths would be lost: only zeros may follow.
    if (frac.size() > 2 && frac.substr(2).find_first_not_of('0') != std::string_view::npos) {
      return Fail(NewError("金额小数部分非法: " + text::Quote(frac)));
    }
    cents = static_cast<unsigned>((two[0] - '0') * 10 + (two[1] - '0'));
  }

  unsigned __int128 total = units * 100 + cents;
  // The negative side reaches one further, as in two's complement: 92233720368547758.07 is the
  // largest amount and -92233720368547758.08 the smallest.
  unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (total > limit) return Fail(NewError("金额整数部分非法: " + text::Quote(int_part)));
  // Negated while unsigned, because the smallest amount has no positive counterpart in 64 signed
  // bits.
  if (negative) return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(total));
  return static_cast<std::int64_t>(total);
}

// The order of the calls is the order of the elements in the message. Leaf writes its element even
// for an empty value, while LeafIf and ChainIf leave it out. The values are taken as they are: a
// record that ValidatePacs008 would refuse is still written.
Result<std::string> GeneratePacs008(const Pacs008* p) {
  if (p == nullptr) return Fail(ErrPacs008Nil);
  Writer w;
  w.Open("Document", {{"xmlns", kPacs008Namespace}, {"xmlns:Aero", kAeroNamespace}});
  w.Open("FIToFICstmrCdtTrf");

  w.Open("GrpHdr");
  w.Leaf("MsgId", p->MsgID);
  w.Leaf("CreDtTm", p->CreDtTm);
  w.Leaf("NbOfTxs", std::to_string(p->NbOfTxs));
  w.ChainIf({"SttlmInf", "SttlmMtd"}, p->SttlmMtd);
  w.Close();

  w.Open("CdtTrfTxInf");
  w.Open("PmtId");
  w.LeafIf("InstrId", p->InstrId);
  w.Leaf("EndToEndId", p->EndToEndId);
  w.LeafIf("TxId", p->TxId);
  w.Leaf("UETR", p->UETR);
  w.Close();
  w.Leaf("IntrBkSttlmAmt", AmountStr(p->Amount), {{"Ccy", p->Ccy}});
  w.LeafIf("IntrBkSttlmDt", p->IntrBkSttlmDt);
  w.LeafIf("ChrgBr", p->ChrgBr);
  // Opened whatever the record holds, so a party without name and account appears as an empty Dbtr
  // element. The same goes for Cdtr below.
  w.Open("Dbtr");
  w.LeafIf("Nm", p->DbtrName);
  w.ChainIf({"Id", "OrgId", "Othr", "Id"}, p->DbtrAcct);
  w.Close();
  w.ChainIf({"DbtrAgt", "FinInstnId", "BICFI"}, p->DbtrAgtBIC);
  w.Open("Cdtr");
  w.LeafIf("Nm", p->CdtrName);
  w.ChainIf({"Id", "OrgId", "Othr", "Id"}, p->CdtrAcct);
  w.Close();
  w.ChainIf({"CdtrAgt", "FinInstnId", "BICFI"}, p->CdtrAgtBIC);
  w.ChainIf({"RmtInf", "Ustrd"}, p->RmtInf);
  if (p->Aero) {
    const AeroXtnsn& a = *p->Aero;
    // The container has no prefix but its fields do; the prefix is declared once on Document. All
    // eight fields are written, blank ones included.
    w.Open("AeroXtnsn");
    w.Leaf("Aero:MssnId", a.MssnId);
    w.Leaf("Aero:SvcType", a.SvcType);
    w.Leaf("Aero:LchVhcl", a.LchVhcl);
    w.Leaf("Aero:TrgtOrbt", a.TrgtOrbt);
    w.Leaf("Aero:CntrctRef", a.CntrctRef);
    w.Leaf("Aero:PymtMlstn", a.PymtMlstn);
    w.Leaf("Aero:LchSite", a.LchSite);
    w.Leaf("Aero:ScdlLchDt", a.ScdlLchDt);
    w.Close();
  }
  w.Close();  // CdtTrfTxInf

  w.Close();  // FIToFICstmrCdtTrf
  w.Close();  // Document
  return w.Take();
}

Result<std::string> GeneratePacs002(const Pacs002* p) {
  if (p == nullptr) return Fail(ErrPacs002Nil);
  Writer w;
  w.Open("Document", {{"xmlns", kPacs002Namespace}});
  w.Open("FIToFIPmtStsRpt");
  w.Open("OrgnlGrpInf");
  w.Leaf("OrgnlMsgId", p->OrgnlMsgId);
  w.Close();
  w.Open("TxInfAndSts");
  w.Leaf("TxSts", p->TxSts);
  // Either value is enough to open the container, and the one that is empty is left out of it.
  if (!p->StatusReasonCd.empty() || !p->Desc.empty()) {
    w.Open("StsRsnInf");
    w.ChainIf({"Rsn", "Cd"}, p->StatusReasonCd);
    w.LeafIf("AddtlInf", p->Desc);
    w.Close();
  }
  w.Close();
  w.Close();
  w.Close();
  return w.Take();
}

namespace {

using Node = const pugi::xml_node&;

// Id/OrgId/Othr/Id of a party, only when the whole chain is present.
void PartyAccount(Node id, std::string& out) {
  // Each nested callback has its own n, which hides the outer one, so each test looks at the name
  // on its own level.
  Children(id, [&](std::string_view n, Node org) {
    if (n != "OrgId") return;
    Children(org, [&](std::string_view n, Node othr) {
      if (n != "Othr") return;
      Children(othr, [&](std::string_view n, Node c) {
        if (n == "Id") out = OwnText(c);
      });
    });
  });
}

void Party(Node party, std::string& name, std::string& account) {
  Children(party, [&](std::string_view n, Node c) {
    if (n == "Nm") {
      name = OwnText(c);
    } else if (n == "Id") {
      PartyAccount(c, account);
    }
  });
}

void AgentBIC(Node agent, std::string& out) {
  Children(agent, [&](std::string_view n, Node fin) {
    if (n != "FinInstnId") return;
    Children(fin, [&](std::string_view n, Node c) {
      if (n == "BICFI") out = OwnText(c);
    });
  });
}

void Aero(Node x, AeroXtnsn& a) {
  Children(x, [&](std::string_view n, Node c) {
    // An unknown name gives null and is ignored. A known element that is empty still sets its
    // field, to empty text.
    std::string* field = n == "MssnId"      ? &a.MssnId
                         : n == "SvcType"   ? &a.SvcType
                         : n == "LchVhcl"   ? &a.LchVhcl
                         : n == "TrgtOrbt"  ? &a.TrgtOrbt
                         : n == "CntrctRef" ? &a.CntrctRef
                         : n == "PymtMlstn" ? &a.PymtMlstn
                         : n == "LchSite"   ? &a.LchSite
                         : n == "ScdlLchDt" ? &a.ScdlLchDt
                                            : nullptr;
    if (field) *field = OwnText(c);
  });
}

// Collects one pacs.008 while its tree is walked. The callbacks return nothing and so cannot
// report a bad number; amount and count are therefore kept as text and converted by ParsePacs008
// afterwards. Of repeated elements only the last text is converted.
struct Pacs008Reader {
  Pacs008 rec;
  std::string amount_text;
  std::string nb_of_txs;

  void GrpHdr(Node g) {
    Children(g, [&](std::string_view n, Node c) {
      if (n == "MsgId") {
        rec.MsgID = OwnText(c);
      } else if (n == "CreDtTm") {
        rec.CreDtTm = OwnText(c);
      } else if (n == "NbOfTxs") {
        nb_of_txs = OwnText(c);
      } else if (n == "SttlmInf") {
        Children(c, [&](std::string_view n, Node m) {
          if (n == "SttlmMtd") rec.SttlmMtd = OwnText(m);
        });
      }
    });
  }

  void PmtId(Node id) {
    Children(id, [&](std::string_view n, Node c) {
      if (n == "InstrId") {
        rec.InstrId = OwnText(c);
      } else if (n == "EndToEndId") {
        rec.EndToEndId = OwnText(c);
      } else if (n == "TxId") {
        rec.TxId = OwnText(c);
      } else if (n == "UETR") {
        rec.UETR = OwnText(c);
      }
    });
  }

  void Amount(Node amt) {
    amount_text = OwnText(amt);
    for (pugi::xml_attribute a = amt.first_attribute(); a; a = a.next_attribute()) {
      std::string_view name = a.name();
      // Accepts the currency with or without a prefix, but not xmlns:Ccy, which declares a prefix
      // named Ccy and carries a namespace.
      if (name == "Ccy" || (name.ends_with(":Ccy") && !name.starts_with("xmlns:"))) rec.Ccy = a.value();
    }
  }

  void Tx(Node tx) {
    Children(tx, [&](std::string_view n, Node c) {
      if (n == "PmtId") {
        PmtId(c);
      } else if (n == "IntrBkSttlmAmt") {
        Amount(c);
      } else if (n == "IntrBkSttlmDt") {
        rec.IntrBkSttlmDt = OwnText(c);
      } else if (n == "ChrgBr") {
        rec.ChrgBr = OwnText(c);
      } else if (n == "Dbtr") {
        Party(c, rec.DbtrName, rec.DbtrAcct);
      } else if (n == "DbtrAgt") {
        AgentBIC(c, rec.DbtrAgtBIC);
      } else if (n == "Cdtr") {
        Party(c, rec.CdtrName, rec.CdtrAcct);
      } else if (n == "CdtrAgt") {
        AgentBIC(c, rec.CdtrAgtBIC);
      } else if (n == "RmtInf") {
        Children(c, [&](std::string_view n, Node u) {
          if (n == "Ustrd") rec.RmtInf = OwnText(u);
        });
      } else if (n == "AeroXtnsn") {
        // Created on the first occurrence only. A second AeroXtnsn adds to the same extension and
        // replaces just the fields it brings itself.
        if (!rec.Aero) rec.Aero.emplace();
        Aero(c, *rec.Aero);
      }
    });
  }
};

}  // namespace

Result<Pacs008> ParsePacs008(std::string_view data) {
  pugi::xml_document doc;
  auto root = Load(doc, data);
  if (!root) return Fail(Wrap("pacs.008 XML 解析失败: ", root.error()));
  Pacs008Reader r;
  Children(*root, [&](std::string_view n, Node msg) {
    if (n != "FIToFICstmrCdtTrf") return;
    Children(msg, [&](std::string_view n, Node c) {
      if (n == "GrpHdr") {
        r.GrpHdr(c);
      } else if (n == "CdtTrfTxInf") {
        r.Tx(c);
      }
    });
  });
  // A missing NbOfTxs reads as 0, whereas a missing amount is an error. The count is converted
  // first, so its error is the one reported when both are bad.
  auto nb = ParseNbOfTxs(r.nb_of_txs);
  if (!nb) return Fail(Wrap("pacs.008 XML 解析失败: ", nb.error()));
  r.rec.NbOfTxs = *nb;
  auto amount = parseAmountToCents(r.amount_text);
  if (!amount) return Fail(Wrap("pacs.008 金额解析失败: ", amount.error()));
  r.rec.Amount = *amount;
  // A member of a local object is not moved implicitly on return, so the move is spelled out to
  // avoid copying the strings.
  return std::move(r.rec);
}

Result<Pacs002> ParsePacs002(std::string_view data) {
  pugi::xml_document doc;
  auto root = Load(doc, data);
  if (!root) return Fail(Wrap("pacs.002 XML 解析失败: ", root.error()));
  Pacs002 rec;
  // Set by the mere presence of StsRsnInf, even an empty one.
  bool has_reason = false;
  Children(*root, [&](std::string_view n, Node rpt) {
    if (n != "FIToFIPmtStsRpt") return;
    Children(rpt, [&](std::string_view n, Node c) {
      if (n == "OrgnlGrpInf") {
        Children(c, [&](std::string_view n, Node id) {
          if (n == "OrgnlMsgId") rec.OrgnlMsgId = OwnText(id);
        });
      } else if (n == "TxInfAndSts") {
        Children(c, [&](std::string_view n, Node t) {
          if (n == "TxSts") {
            rec.TxSts = OwnText(t);
          } else if (n == "StsRsnInf") {
            has_reason = true;
            Children(t, [&](std::string_view n, Node r) {
              if (n == "Rsn") {
                Children(r, [&](std::string_view n, Node cd) {
                  if (n == "Cd") rec.StatusReasonCd = OwnText(cd);
                });
              } else if (n == "AddtlInf") {
                rec.Desc = OwnText(r);
              }
            });
          }
        });
      }
    });
  });
  if (has_reason) {
    // Only the description is trimmed; code and status keep their white space. A description
    // written as " x " therefore comes back as "x".
    rec.Desc = std::string(text::TrimUnicodeSpace(rec.Desc));
  } else {
    rec.StatusReasonCd.clear();
    rec.Desc.clear();
  }
  return rec;
}

}  // namespace vantri::pellory::message
