// A strict RFC 4180 reader: "," separates fields, records may differ in
// width, white space at the start of a field is dropped, empty lines are
// skipped, CRLF ends a line like LF. A quote inside an unquoted field, or a
// quote in a quoted field that neither doubles nor closes it, is an error
// naming the line and column ("parse error on line 2, column 4: bare \" in
// non-quoted field").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::caldrin::dataset::csv {

using Record = std::vector<std::string>;

Result<std::vector<Record>> ReadAll(std::string_view data);

}  // namespace vantri::caldrin::dataset::csv
