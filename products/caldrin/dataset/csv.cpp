/*
 * Splits CSV text into records of fields. ReadAll calls Next until the data ends; Next takes lines
 * from readLine and goes on to further lines while a quoted field is open. The reader's position,
 * line number and line buffer are shared by these calls, so records can only be read forward and
 * in order.
 */
#include "products/caldrin/dataset/csv.h"

namespace vantri::caldrin::dataset::csv {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// One line with "\r\n" read as "\n"; the last line without a newline gets
// none (a trailing "\r" there is dropped). Empty at the end.
std::string_view Reader::readLine() {
  if (pos_ >= data_.size()) return {};
  size_t nl = data_.find('\n', pos_);
  ++line_no_;
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = data_.substr(pos_);
    pos_ = data_.size();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    buf_.assign(line);
    buf_ += '\n';
    return buf_;
  }
  line = data_.substr(pos_, nl + 1 - pos_);
  pos_ = nl + 1;
  // This also applies inside quoted fields, where a "\r\n" line break ends up as "\n". Other lines
  // are returned as views into the data without a copy.
  if (line.size() >= 2 && line[line.size() - 2] == '\r') {
    buf_.assign(line.substr(0, line.size() - 2));
    buf_ += '\n';
    return buf_;
  }
  return line;
}

Result<bool> Reader::Next(Record& out) {
  out.clear();
  std::string_view line;
  for (;;) {
    if (atEnd()) return false;
    line = readLine();
    if (line != "\n") break;  // empty lines are skipped
  }
  // The line's text is kept while the record is parsed (buf_ is reused).
  std::string owned;
  if (line.data() == buf_.data()) {
    owned = buf_;
    line = owned;
  }
  // Remembered because a quoted field may move line_no_ on; an error then names both the record's
  // first line and the line it occurred on.
  int rec_line = line_no_;
  int col = 1;
  auto lengthNL = [](std::string_view l) { return !l.empty() && l.back() == '\n' ? size_t{1} : size_t{0}; };
  auto error = [&](int at_line, int at_col, std::string_view what) {
    std::string m;
    if (at_line != rec_line) m = "record on line " + std::to_string(rec_line) + "; ";
    m += "parse error on line " + std::to_string(at_line) + ", column " + std::to_string(at_col) + ": ";
    m += what;
    return Fail(NewError(m));
  };
  for (;;) {
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    // Leading white space is dropped even before a quote, and a newline counts as white space. In
    // "a, \n" the rest after the comma is used up entirely and gives an empty last field; a line
    // of spaces alone gives a record with one empty field.
    line.remove_prefix(i);
    col += static_cast<int>(i);
    if (line.empty() || line[0] != '"') {
      size_t comma = line.find(',');
      std::string_view field = comma == std::string_view::npos ? line.substr(0, line.size() - lengthNL(line))
                                                               : line.substr(0, comma);
      if (size_t q = field.find('"'); q != std::string_view::npos)
        return error(line_no_, col + static_cast<int>(q), kBareQuote);
      // Fields past keep_ are still parsed and checked, only not stored.
      if (out.size() < keep_) out.emplace_back(field);
      if (comma == std::string_view::npos) return true;
      line.remove_prefix(comma + 1);
      col += static_cast<int>(comma + 1);
      continue;
    }
    // Quoted field, possibly over several lines.
    line.remove_prefix(1);
    col += 1;
    std::string field;
    for (;;) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        col += static_cast<int>(q + 1);
        // Two quotes in a row stand for one, so "a""b" in quotes reads as a"b and the field stays
        // open.
        if (!line.empty() && line[0] == '"') {
          field.push_back('"');
          line.remove_prefix(1);
          col += 1;
          continue;
        }
        if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          col += 1;
          if (out.size() < keep_) out.push_back(std::move(field));
          break;
        }
        // True when nothing or only the newline follows the closing quote, which ends the record.
        if (lengthNL(line) == line.size()) {
          if (out.size() < keep_) out.push_back(std::move(field));
          return true;
        }
        // For "a"b the column has reached 4 after the closing quote, so 3 is reported, the place
        // of that quote.
        return error(line_no_, col - 1, kQuote);
      }
      if (!line.empty()) {
        field.append(line);
        // The data ended while the quote was still open.
        if (atEnd()) return error(line_no_, col + static_cast<int>(line.size()), kQuote);
        line = readLine();
        if (line.data() == buf_.data()) {
          // The old text may be overwritten here, as its content has already been appended to
          // field.
          owned = buf_;
          line = owned;
        }
        col = 1;
        continue;
      }
      return error(line_no_, col, kQuote);
    }
  }
}

Result<std::vector<Record>> ReadAll(std::string_view data) {
  Reader r(data);
  std::vector<Record> out;
  Record rec;
  for (;;) {
    // A parse error ends the whole read, and the records collected before it are not returned.
    VT_TRY(bool got, r.Next(rec));
    if (!got) return out;
    out.push_back(std::move(rec));
    rec = Record();
  }
}

}  // namespace vantri::caldrin::dataset::csv
