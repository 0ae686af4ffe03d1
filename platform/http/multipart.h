// multipart/form-data bodies as the server receives them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::http {

struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct Form {
  std::vector<std::pair<std::string, std::string>> values;  // parts without a file name
  std::vector<FormFile> files;

  // The first value of a field, or empty.
  std::string Value(std::string_view name) const;
  // The first file of a field, or null.
  const FormFile* File(std::string_view name) const;
};

// Parses a body whose Content-Type is multipart/form-data with a boundary.
// Errors name what is wrong ("missing multipart boundary", ...).
Result<Form> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace vantri::http
