// Knowledge documents parsed into ordered blocks: headings with a level,
// paragraphs and tables. Text, Markdown and HTML arrive as text; PDF and
// DOCX as the file's bytes.
//
//   auto reg = DefaultRegistry();
//   if (auto* p = reg.GetStructured(" MD ")) doc = p->ParseStructured(text);
//   if (auto* p = reg.GetBinary("pdf")) doc = p->ParseBytes(c, bytes);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"

namespace vantri::ostrel::knowledge {

struct ParsedBlock {
  std::string Type;  // "heading", "paragraph" or "table"
  int Level = 0;     // 1..6 for a heading, else 0
  std::string Text;  // a table as a Markdown pipe table
  bool operator==(const ParsedBlock&) const = default;
};

struct ParsedDocument {
  // The parser's name: "text", "markdown", "html", "pdf", "pdf-degraded",
  // "docx" (or "<format>-text-restore" from the service's restore path).
  std::string Format;
  std::vector<ParsedBlock> Blocks;

  // Every block's text trimmed, empty ones left out, joined with "\n".
  std::string PlainText() const;
};

// Bounds of the byte-based parsers (the service decodes base64 up to
// kMaxDocumentBytes before it parses).
inline constexpr size_t kMaxDocumentBytes = 32u << 20;
inline constexpr size_t kMaxDocxEntries = 10000;
// Unpacked word/document.xml: room for a long text with its markup.
inline constexpr size_t kMaxDocxXMLBytes = 16u << 20;
// Rendered text of a DOCX: at most this many times its unpacked XML, and
// never more than kMaxDocumentTextBytes.
inline constexpr size_t kDocxTextPerXMLByte = 4;
inline constexpr size_t kMaxDocumentTextBytes = 16u << 20;
inline constexpr size_t kMaxPDFTextBytes = kMaxDocumentTextBytes;
// More pages than this are refused rather than read.
inline constexpr int kMaxPDFPages = 10000;

class Parser {
 public:
  virtual ~Parser() = default;
  // The plain-text form.
  virtual Result<std::string> Parse(std::string_view content) const = 0;
  virtual std::vector<std::string> SupportedFormats() const = 0;
};

class StructuredParser : public Parser {
 public:
  virtual ParsedDocument ParseStructured(std::string_view content) const = 0;
};

class BinaryParser : public Parser {
 public:
  // Stops with the context's error once `c` is done.
  virtual Result<ParsedDocument> ParseBytes(const ctx::Context& c, std::string_view bytes) const = 0;
};

class TextParser final : public StructuredParser {
 public:
  Result<std::string> Parse(std::string_view content) const override;
  ParsedDocument ParseStructured(std::string_view content) const override;
  std::vector<std::string> SupportedFormats() const override { return {"text", "txt", "plaintext"}; }
};

class MarkdownParser final : public StructuredParser {
 public:
  Result<std::string> Parse(std::string_view content) const override;
  ParsedDocument ParseStructured(std::string_view content) const override;
  std::vector<std::string> SupportedFormats() const override { return {"markdown", "md"}; }
};

class HTMLParser final : public StructuredParser {
 public:
  Result<std::string> Parse(std::string_view content) const override;
  ParsedDocument ParseStructured(std::string_view content) const override;
  std::vector<std::string> SupportedFormats() const override { return {"html", "htm"}; }
};

// A file that cannot be read page by page gives the degraded reading
// ("pdf-degraded"); it fails only past kMaxPDFPages pages or when `c` ends.
class PDFParser final : public BinaryParser {
 public:
  Result<std::string> Parse(std::string_view content) const override;
  Result<ParsedDocument> ParseBytes(const ctx::Context& c, std::string_view bytes) const override;
  std::vector<std::string> SupportedFormats() const override { return {"pdf"}; }
};

class DocxParser final : public BinaryParser {
 public:
  Result<std::string> Parse(std::string_view content) const override;
  Result<ParsedDocument> ParseBytes(const ctx::Context& c, std::string_view bytes) const override;
  std::vector<std::string> SupportedFormats() const override { return {"docx"}; }
};

// Format name (trimmed, lower case) -> parser. Filled once, then only read.
class Registry {
 public:
  void Register(std::shared_ptr<const Parser> parser);
  const Parser* Get(std::string_view format) const;
  const StructuredParser* GetStructured(std::string_view format) const;
  const BinaryParser* GetBinary(std::string_view format) const;

 private:
  std::map<std::string, std::shared_ptr<const Parser>, std::less<>> parsers_;
};

// The five parsers under their nine names.
Registry DefaultRegistry();

// The format trimmed and in lower case.
std::string NormalizeFormat(std::string_view format);
// "pdf" or "docx", after NormalizeFormat.
bool IsBinaryFormat(std::string_view format);
// Whether s is well-formed UTF-8 throughout.
bool WellFormedUtf8(std::string_view s);

// One paragraph per non-empty trimmed line.
std::vector<ParsedBlock> TextLinesToBlocks(std::string_view text);

// Exposed for tests.
std::string HTMLToText(std::string_view html);
// Runs of at least 4 printable characters of the bytes read as UTF-8, each
// followed by "\n".
std::string PrintableText(std::string_view bytes);

// One text item of a PDF page as the reader gives it (y grows upward).
struct PDFTextItem {
  std::string FontName;
  double FontSize = 0;
  double X = 0, Y = 0, Width = 0;
  std::string Text;
};
// The layout reading of the pages' items (pages in reading order).
std::vector<ParsedBlock> PDFPagesToBlocks(const std::vector<std::vector<PDFTextItem>>& pages);
// The blocks of a DOCX main part; fails with "document.xml 解析失败: ..."
// The rendered text of the blocks stays within min(kDocxTextPerXMLByte x
// the XML's size, kMaxDocumentTextBytes); more fails.
Result<std::vector<ParsedBlock>> ParseDocxDocumentXML(std::string_view xml);
// Short rows are filled up with empty cells only while the filling stays
// within the number of real cells of the table; later short rows keep
// their own width, so the text grows with the table's cells.
std::string DocxTableToMarkdown(const std::vector<std::vector<std::string>>& rows);
int DocxHeadingLevel(std::string_view style, int outline_level);

}  // namespace vantri::ostrel::knowledge
