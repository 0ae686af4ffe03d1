// Members of a decoded JSON body read into typed fields: an absent or null
// member leaves the field as it is; a member of another JSON type is an
// error naming it ("field name must be a string").
//
//   VT_CHECK(fields::Object(j));
//   VT_CHECK(fields::Text(j, "name", out.name));
//   VT_CHECK(fields::Strings(j, "synonyms", out.synonyms));   // optional list
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::fields {

// j must be an object.
Status Object(const Json& j);
Status Text(const Json& j, const char* key, std::string& out);
Status Bool(const Json& j, const char* key, bool& out);
Status Bool(const Json& j, const char* key, std::optional<bool>& out);
// An integer (whole JSON number).
Status Int(const Json& j, const char* key, int64_t& out);
Status Int(const Json& j, const char* key, std::optional<int64_t>& out);
// A whole number from 0 up.
Status Uint(const Json& j, const char* key, uint64_t& out);
Status Uint(const Json& j, const char* key, std::optional<uint64_t>& out);
// Any JSON number.
Status Number(const Json& j, const char* key, double& out);
// A list of texts.
Status Strings(const Json& j, const char* key, std::vector<std::string>& out);
Status Strings(const Json& j, const char* key, std::optional<std::vector<std::string>>& out);
// A JSON object, kept as it is.
Status Members(const Json& j, const char* key, Json& out);

// The fields an update sets, with the columns that store them, so that the
// update writes only those (db::UpdateRecordColumns).
//
//   fields::Changes changed;
//   if (!req.name.empty()) changed.Set(rec.Name, req.name, "name");
//   svc->UpdateObjectType(c, rec, changed.columns);
struct Changes {
  std::vector<std::string> columns;
  template <class Field, class Value>
  void Set(Field& field, Value&& value, const char* column) {
    field = std::forward<Value>(value);
    columns.emplace_back(column);
  }
};

}  // namespace vantri::ostrel::fields
