// A strict RFC 4180 reader: "," separates fields, records may differ in
// width, white space at the start of a field is dropped, empty lines are
// skipped, CRLF ends a line like LF. A quote inside an unquoted field, or a
// quote in a quoted field that neither doubles nor closes it, is an error
// naming the line and column ("parse error on line 2, column 4: bare \" in
// non-quoted field").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::caldrin::dataset::csv {

using Record = std::vector<std::string>;

// One record at a time. Fields past keep_fields are checked and dropped, so
// that a long line of separators costs no memory.
class Reader {
 public:
  explicit Reader(std::string_view data, size_t keep_fields = SIZE_MAX) : data_(data), keep_(keep_fields) {}
  void KeepFields(size_t n) { keep_ = n; }
  // The next record into out; false at the end.
  Result<bool> Next(Record& out);

 private:
  std::string_view readLine();
  bool atEnd() const { return pos_ >= data_.size(); }

  std::string_view data_;
  size_t keep_;
  size_t pos_ = 0;
  int line_no_ = 0;
  std::string buf_;
};

Result<std::vector<Record>> ReadAll(std::string_view data);

}  // namespace vantri::caldrin::dataset::csv
