// DOCX reading: word/document.xml of the archive, paragraphs by style or
// outline level, tables as Markdown pipe tables.
#include <zip.h>

#include <pugixml.hpp>

#include <memory>

#include "platform/text/text.h"
#include "products/ostrel/knowledge/parser.h"

namespace vantri::ostrel::knowledge {
namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const char* attrByLocalName(const pugi::xml_node& node, std::string_view local) {
  for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == local) return a.value();
  }
  return nullptr;
}

std::string zipError(zip_error_t* e) { return zip_error_strerror(e); }

// The reader of one document.xml walk.
class DocxWalk {
 public:
  explicit DocxWalk(size_t budget) : budget_(budget) {}
  size_t Budget() const { return budget_; }
  // The text gathered so far, table text as it will be rendered included.
  bool Over() const { return used_ > budget_; }

  void Start(const pugi::xml_node& n) {
    auto name = localName(n.name());
    if (name == "p") {
      if (table_depth_ == 0) {
        body_.clear();
        style_.clear();
        outline_ = -1;
      } else {
        cell_text_.clear();
      }
    } else if (name == "t") {
      ++capture_;
    } else if (name == "tc") {
      cell_paras_.clear();
    } else if (name == "tr") {
      row_.clear();
    } else if (name == "br" || name == "cr") {
      target() += '\n';
    } else if (name == "tab") {
      target() += '\t';
    } else if (name == "pPr") {
      in_ppr_ = true;
    } else if (name == "tbl") {
      row_.clear();
      rows_.clear();
      ++table_depth_;
    } else if (name == "pStyle" && in_ppr_) {
      if (auto v = attrByLocalName(n, "val")) style_ = v;
    } else if (name == "outlineLvl" && in_ppr_) {
      if (auto v = attrByLocalName(n, "val")) {
        if (auto i = text::ParseInt(v); i && *i >= INT32_MIN && *i <= INT32_MAX) outline_ = static_cast<int>(*i);
      }
    }
  }

  void Chars(std::string_view s) {
    if (capture_ > 0) {
      target() += s;
      used_ += s.size();
    }
  }

  void End(const pugi::xml_node& n) {
    auto name = localName(n.name());
    if (name == "t") {
      if (capture_ > 0) --capture_;
    } else if (name == "p") {
      if (table_depth_ == 0) {
        auto t = std::string(text::TrimUnicodeSpace(body_));
        if (!t.empty()) {
          int level = DocxHeadingLevel(style_, outline_);
          blocks_.push_back(level >= 1 ? ParsedBlock{"heading", level, std::move(t)}
                                       : ParsedBlock{"paragraph", 0, std::move(t)});
        }
        body_.clear();
        style_.clear();
        outline_ = -1;
      } else {
        auto t = std::string(text::TrimUnicodeSpace(cell_text_));
        if (!t.empty()) cell_paras_.push_back(std::move(t));
        cell_text_.clear();
      }
    } else if (name == "tc") {
      row_.push_back(text::Join(cell_paras_, " "));
      used_ += 3;  // the cell's separator
      cell_paras_.clear();
    } else if (name == "tr") {
      if (!row_.empty()) rows_.push_back(std::move(row_));
      row_.clear();
    } else if (name == "pPr") {
      in_ppr_ = false;
    } else if (name == "tbl") {
      if (!rows_.empty()) {
        blocks_.push_back({"table", 0, DocxTableToMarkdown(rows_)});
        rendered_ += blocks_.back().Text.size();
        if (rendered_ > budget_) used_ = budget_ + 1;
      }
      rows_.clear();
      row_.clear();
      if (table_depth_ > 0) --table_depth_;
    }
  }

  std::vector<ParsedBlock> Take() { return std::move(blocks_); }

 private:
  std::string& target() { return table_depth_ > 0 ? cell_text_ : body_; }

  std::string body_, cell_text_, style_;
  bool in_ppr_ = false;
  int capture_ = 0;
  int outline_ = -1;
  int table_depth_ = 0;
  std::vector<std::string> cell_paras_, row_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<ParsedBlock> blocks_;
  size_t budget_;
  size_t used_ = 0;      // captured text and cell separators
  size_t rendered_ = 0;  // tables as rendered
};

// Depth-first over the tree without recursion, so deep nesting cannot
// exhaust the stack.
// False once the walk's text budget is spent.
bool walk(const pugi::xml_node& root, DocxWalk& w) {
  struct Frame {
    pugi::xml_node node;
    bool entered;
  };
  std::vector<Frame> stack;
  for (auto c = root.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
  while (!stack.empty()) {
    if (w.Over()) return false;
    auto& f = stack.back();
    if (f.entered) {
      w.End(f.node);
      stack.pop_back();
      continue;
    }
    f.entered = true;
    const auto node = f.node;
    switch (node.type()) {
      case pugi::node_element:
        w.Start(node);
        for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        w.Chars(node.value());
        stack.pop_back();
        break;
      default:
        stack.pop_back();
        break;
    }
  }
  return !w.Over();
}

}  // namespace

int DocxHeadingLevel(std::string_view style, int outline_level) {
  if (outline_level >= 0 && outline_level <= 5) return outline_level + 1;
  std::string s;
  for (size_t i = 0; i < style.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(style, i, cp);
    if (n == 0) {
      s += style[i++];
      continue;
    }
    if (!text::IsUnicodeSpace(cp)) s.append(style.substr(i, n));
    i += n;
  }
  s = text::ToLower(s);
  if (s == "title") return 1;
  if (s == "subtitle") return 2;
  auto digit = [](std::string_view d) -> int {
    auto v = text::ParseInt(d);
    return v && *v >= 1 && *v <= 6 ? static_cast<int>(*v) : 0;
  };
  if (s.starts_with("heading")) {
    if (int l = digit(std::string_view(s).substr(7))) return l;
  }
  return digit(s);
}

std::string DocxTableToMarkdown(const std::vector<std::vector<std::string>>& rows) {
  size_t cols = 0, real = 0;
  for (const auto& r : rows) {
    cols = std::max(cols, r.size());
    real += r.size();
  }
  if (cols == 0) return "";
  size_t fill_left = real;
  auto line = [&](const std::vector<std::string>& cells) {
    size_t width = cells.size();
    if (width < cols && cols - width <= fill_left) {
      fill_left -= cols - width;
      width = cols;
    }
    std::string out = "| ";
    for (size_t i = 0; i < width; ++i) {
      std::string cell = i < cells.size() ? cells[i] : "";
      std::string esc;
      for (char ch : cell) {
        if (ch == '|') {
          esc += "\\|";
        } else if (ch == '\n') {
          esc += ' ';
        } else {
          esc += ch;
        }
      }
      if (i > 0) out += " | ";
      out += text::TrimUnicodeSpace(esc);
    }
    out += " |\n";
    return out;
  };
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    out += line(rows[r]);
    if (r == 0) out += line(std::vector<std::string>(cols, "---"));
  }
  out.pop_back();
  return out;
}

Result<std::vector<ParsedBlock>> ParseDocxDocumentXML(std::string_view xml) {
  pugi::xml_document doc;
  // No DTD, no entity definitions: only the five XML entities and character
  // references are decoded; anything else stays as text.
  const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
  auto res = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  // Missing end tags: what was read up to the end of the input counts.
  const bool lenient = res.status == pugi::status_end_element_mismatch && res.offset + 1 >= static_cast<ptrdiff_t>(xml.size());
  if (res.status != pugi::status_ok && res.status != pugi::status_no_document_element && !lenient) {
    return Fail(NewError(std::string("document.xml 解析失败: ") + res.description()));
  }
  DocxWalk w(std::min(xml.size() * kDocxTextPerXMLByte, kMaxDocumentTextBytes));
  if (!walk(doc, w)) {
    return Fail(NewError("document.xml 解析失败: 文本超过上限 " + std::to_string(w.Budget()) + " 字节"));
  }
  auto blocks = w.Take();
  for (const auto& b : blocks) {
    // The reader takes bytes and character references as they come.
    if (!WellFormedUtf8(b.Text)) return Fail(NewError("document.xml 解析失败: 文本不是合法的 UTF-8"));
  }
  return blocks;
}

Result<ParsedDocument> DocxParser::ParseBytes(const ctx::Context&, std::string_view bytes) const {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    auto msg = zipError(&err);
    zip_error_fini(&err);
    return Fail(NewError("docx 不是合法的 zip 包: " + msg));
  }
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!archive) {
    zip_source_free(src);
    auto msg = zipError(&err);
    zip_error_fini(&err);
    return Fail(NewError("docx 不是合法的 zip 包: " + msg));
  }
  zip_error_fini(&err);
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, zip_discard);

  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  if (entries < 0 || static_cast<uint64_t>(entries) > kMaxDocxEntries) {
    return Fail(NewError("docx 不是合法的 zip 包: 条目过多（上限 " + std::to_string(kMaxDocxEntries) + "）"));
  }
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name && text::EqualFold(name, "word/document.xml")) {
      index = i;
      break;
    }
  }
  if (index < 0) return Fail(NewError("docx 缺少 word/document.xml（可能为旧版 .doc 或非 Word 文件）"));

  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return Fail(NewError(std::string("打开 word/document.xml 失败: ") + zip_strerror(archive)));
  // Read with a bound of our own: the sizes in the archive's headers can lie.
  std::string xml;
  char buf[1 << 16];
  std::string read_error;
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      read_error = zip_file_strerror(file);
      break;
    }
    if (n == 0) break;
    if (xml.size() + static_cast<size_t>(n) > kMaxDocxXMLBytes) {
      read_error = "解压后超过 " + std::to_string(kMaxDocxXMLBytes >> 20) + " MiB";
      break;
    }
    xml.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(file);
  if (!read_error.empty()) return Fail(NewError("读取 word/document.xml 失败: " + read_error));
  VT_TRY(auto blocks, ParseDocxDocumentXML(xml));
  return ParsedDocument{"docx", std::move(blocks)};
}

}  // namespace vantri::ostrel::knowledge
