// The raw JSON document of brennic's document columns: kept byte for byte
// as received, written to its column as that text and into answers as the
// embedded document (null when it holds no bytes).
//
//   JSON style = ToJSON(Json{{"color", "red"}});   // {"color":"red"}
//   out["style"] = style.Document();               // embedded, not a string
#pragma once

#include <string>

#include "platform/db/record.h"
#include "platform/db/value.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::brennic::envelope {

// The raw bytes of one JSON document. A decoded JSON null keeps the four
// bytes "null"; no bytes is empty.
class JSON {
 public:
  static constexpr db::ColumnKind kColumnKind = db::ColumnKind::Text;

  JSON() = default;
  explicit JSON(std::string raw) : raw_(std::move(raw)) {}

  bool Empty() const { return raw_.empty(); }
  // The bytes as text.
  const std::string& String() const { return raw_; }
  // The document; null when empty; an error when the bytes do not parse.
  Result<Json> Parse() const;
  // The document for an answer: null when empty or unreadable.
  Json Document() const;

  db::Value ToColumnValue() const;
  static Result<JSON> FromColumnValue(const db::Value& v);

  bool operator==(const JSON& o) const { return raw_ == o.raw_; }

 private:
  std::string raw_;
};

// The value serialised as compact JSON; an empty document when it cannot be.
// Objects keep the order of their members.
JSON ToJSON(const Json& value);
// The same with object keys in ascending byte order at every level.
JSON ToJSONSorted(const Json& value);

}  // namespace vantri::brennic::envelope
