/*
 * Turns document content into plain text or into a flat list of heading and paragraph blocks, and
 * finds the parser for a format name. Text, Markdown and HTML are handled here with regular
 * expressions, while the PDF and DOCX forms flatten the result of ParseBytes. Registry maps
 * normalised names to shared parsers, and its typed lookups tell callers whether a parser also
 * offers the structured or the binary interface.
 */
#include "products/ostrel/knowledge/parser.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include "platform/text/text.h"

namespace vantri::ostrel::knowledge {
namespace {

std::string trim(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

// The shortest match is taken, so two fences do not swallow the text between them, and (?s) lets
// one span lines. A fence that is never closed does not match and stays in the text. Like the
// patterns below, it is compiled once, on first use.
const RE2& fencedCode() {
  static const RE2 re("(?s)```.*?```");
  return re;
}
// "## Rates ##" gives the marks "##" and the title "Rates". "#Rates" is no heading because a space
// must follow the marks, and neither is a line starting with seven of them.
const RE2& markdownHeading() {
  static const RE2 re(R"(^(#{1,6})\s+(.+?)\s*#*\s*$)");
  return re;
}
const RE2& htmlScript() {
  static const RE2 re("(?is)<script[^>]*>.*?</script>");
  return re;
}
const RE2& htmlStyle() {
  static const RE2 re("(?is)<style[^>]*>.*?</style>");
  return re;
}
const RE2& htmlTag() {
  static const RE2 re("(?s)<[^>]+>");
  return re;
}
const RE2& htmlSpace() {
  static const RE2 re("[ \t\r\n]+");
  return re;
}
// The digit is required, so <header> does not match. The closing tag may carry another level than
// the opening one, which alone sets the level.
const RE2& htmlHeading() {
  static const RE2 re(R"((?is)<h([1-6])(?:\s[^>]*)?>(.*?)</h\s*[1-6]\s*>)");
  return re;
}

std::string replaceAll(std::string_view s, const RE2& re, std::string_view with) {
  std::string out(s);
  RE2::GlobalReplace(&out, re, with);
  return out;
}

// The six entities, replaced in one pass left to right.
std::string replaceEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    // Output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<". An ampersand that starts
    // none of the entities is copied as it is.
    if (s[i] == '&') {
      for (const auto& [from, to] : kEntities) {
        if (s.substr(i, from.size()) == from) {
          out += to;
          i += from.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// Must run before tags are removed, which would leave the script and style source behind as text.
// The space put in keeps the words on either side apart.
std::string stripScriptsAndStyles(std::string_view html) {
  return replaceAll(replaceAll(html, htmlScript(), " "), htmlStyle(), " ");
}

// Does nothing without pending lines, so several blank lines in a row add no empty paragraphs.
void closeParagraph(std::vector<std::string>& lines, std::vector<ParsedBlock>& blocks) {
  if (lines.empty()) return;
  blocks.push_back({"paragraph", 0, text::Join(lines, "\n")});
  lines.clear();
}

}  // namespace

std::string ParsedDocument::PlainText() const {
  std::string out;
  bool first = true;
  for (const auto& b : Blocks) {
    auto t = text::TrimUnicodeSpace(b.Text);
    if (t.empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

std::string NormalizeFormat(std::string_view format) { return text::ToLower(text::TrimUnicodeSpace(format)); }

bool IsBinaryFormat(std::string_view format) {
  auto f = NormalizeFormat(format);
  return f == "pdf" || f == "docx";
}

bool WellFormedUtf8(std::string_view s) {
  // A decoded length of 0 marks a malformed sequence. Empty input is well formed.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<ParsedBlock> TextLinesToBlocks(std::string_view content) {
  std::vector<ParsedBlock> blocks;
  for (const auto& line : text::Split(content, "\n")) {
    auto t = trim(line);
    if (!t.empty()) blocks.push_back({"paragraph", 0, std::move(t)});
  }
  return blocks;
}

// Tags go before entities are decoded, or an escaped "&lt;b&gt;" would turn into a tag and vanish.
// Spaces are collapsed last to take in those left by tags and &nbsp;: "<p>a&nbsp;&lt;b&gt;</p>"
// ends as "a <b>".
std::string HTMLToText(std::string_view html) {
  std::string s = stripScriptsAndStyles(html);
  s = replaceAll(s, htmlTag(), " ");
  s = replaceEntities(s);
  s = replaceAll(s, htmlSpace(), " ");
  return trim(s);
}

// Keeps runs of at least four printable characters and ends each with a newline: "abc", a control
// byte, then "defgh" gives "defgh" alone. Length is counted in code points, so four Chinese
// characters are enough.
std::string PrintableText(std::string_view bytes) {
  std::string out, run;
  size_t run_len = 0;
  auto end_run = [&] {
    if (run_len >= 4) {
      out += run;
      out += '\n';
    }
    run.clear();
    run_len = 0;
  };
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(bytes, i, cp);
    // A malformed byte is stepped over singly so that the loop moves on. It is treated as U+FFFD,
    // which ends the run.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    bool printable = false;
    // Of the separators only the plain space counts as printable; tabs and line breaks fall
    // through to the default case and end a run.
    if (cp == ' ') {
      printable = true;
    } else if (cp != 0xFFFD) {
      switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
          printable = true;
          break;
        default:
          break;
      }
    }
    if (printable) {
      run.append(bytes.substr(i, n));
      ++run_len;
    } else {
      end_run();
    }
    i += n;
  }
  // Input may end inside a run, with no unprintable character to close it.
  end_run();
  return out;
}

// ---- text

Result<std::string> TextParser::Parse(std::string_view content) const { return std::string(content); }

ParsedDocument TextParser::ParseStructured(std::string_view content) const {
  return {"text", TextLinesToBlocks(content)};
}

// ---- Markdown

Result<std::string> MarkdownParser::Parse(std::string_view content) const {
  return trim(replaceAll(content, fencedCode(), "\n"));
}

ParsedDocument MarkdownParser::ParseStructured(std::string_view content) const {
  ParsedDocument doc{"markdown", {}};
  std::vector<std::string> para;
  // The newline that replaces a fence leaves a blank line when the fence stood on lines of its
  // own, so the text before and after it becomes two paragraphs.
  for (const auto& raw : text::Split(replaceAll(content, fencedCode(), "\n"), "\n")) {
    auto line = trim(raw);
    std::string marks, title;
    if (RE2::FullMatch(line, markdownHeading(), &marks, &title)) {
      // The open paragraph is stored first to keep the blocks in document order.
      closeParagraph(para, doc.Blocks);
      doc.Blocks.push_back({"heading", static_cast<int>(marks.size()), title});
    } else if (!line.empty()) {
      para.push_back(std::move(line));
    } else {
      closeParagraph(para, doc.Blocks);
    }
  }
  closeParagraph(para, doc.Blocks);
  return doc;
}

// ---- HTML

Result<std::string> HTMLParser::Parse(std::string_view content) const { return HTMLToText(content); }

ParsedDocument HTMLParser::ParseStructured(std::string_view content) const {
  ParsedDocument doc{"html", {}};
  // The match pieces below point into this string, and their offsets are taken from its start, so
  // it must stay alive and unchanged through the loop.
  const std::string s = stripScriptsAndStyles(content);
  re2::StringPiece input(s);
  re2::StringPiece m[3];
  size_t pos = 0;
  auto paragraph = [&](std::string_view between) {
    auto t = HTMLToText(between);
    if (!t.empty()) doc.Blocks.push_back({"paragraph", 0, std::move(t)});
  };
  // Text between headings becomes paragraphs. In "<p>a</p><h2>B</h2>c" the heading starts at 8 and
  // ends at 18, giving paragraph "a", heading "B" at level 2 and, after the loop, paragraph "c".
  while (pos <= s.size() && htmlHeading().Match(input, pos, s.size(), RE2::UNANCHORED, m, 3)) {
    const size_t start = static_cast<size_t>(m[0].data() - s.data());
    paragraph(std::string_view(s).substr(pos, start - pos));
    auto t = HTMLToText(std::string_view(m[2].data(), m[2].size()));
    if (!t.empty()) doc.Blocks.push_back({"heading", m[1][0] - '0', std::move(t)});
    const size_t end = start + m[0].size();
    pos = end > start ? end : end + 1;
  }
  if (pos < s.size()) paragraph(std::string_view(s).substr(pos));
  return doc;
}

// ---- byte-based parsers: the plain-text form

Result<std::string> PDFParser::Parse(std::string_view content) const {
  // Parse takes no context, so the work runs under the background one and does not follow a
  // request's cancellation.
  VT_TRY(auto doc, ParseBytes(ctx::Background(), content));
  return doc.PlainText();
}

Result<std::string> DocxParser::Parse(std::string_view content) const {
  VT_TRY(auto doc, ParseBytes(ctx::Background(), content));
  return doc.PlainText();
}

// ---- registry

void Registry::Register(std::shared_ptr<const Parser> parser) {
  // The names of one parser share a single object. A name registered again replaces the earlier
  // parser.
  for (const auto& name : parser->SupportedFormats()) parsers_[NormalizeFormat(name)] = parser;
}

// The registry keeps ownership; the pointer is good only while the parser stays registered.
const Parser* Registry::Get(std::string_view format) const {
  auto it = parsers_.find(NormalizeFormat(format));
  return it == parsers_.end() ? nullptr : it->second.get();
}

const StructuredParser* Registry::GetStructured(std::string_view format) const {
  // A dynamic_cast of null is null, so an unknown format and a parser without this interface look
  // the same to the caller.
  return dynamic_cast<const StructuredParser*>(Get(format));
}

const BinaryParser* Registry::GetBinary(std::string_view format) const {
  return dynamic_cast<const BinaryParser*>(Get(format));
}

Registry DefaultRegistry() {
  Registry r;
  r.Register(std::make_shared<TextParser>());
  r.Register(std::make_shared<MarkdownParser>());
  r.Register(std::make_shared<HTMLParser>());
  r.Register(std::make_shared<PDFParser>());
  r.Register(std::make_shared<DocxParser>());
  return r;
}

}  // namespace vantri::ostrel::knowledge
