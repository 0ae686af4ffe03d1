// JSON, one JSON document kept as the text it came in, for the JSON-valued
// columns and request members of caldrin's content records (charts,
// notebooks, reports).
//
//   auto axis = rawjson::JSON::Raw(R"({"property": "amount"})");
//   axis.Text();       // the text as received
//   axis.Document();   // the document, numbers kept as written
//
// Blank text and the literal null are empty. An empty value is stored as
// NULL and written into answers as null (or left out, where a record says
// so); any other value is stored as its text and written as the document
// it holds, never as a quoted string.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/db/record.h"
#include "platform/db/value.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::rawjson {

class JSON {
 public:
  static constexpr db::ColumnKind kColumnKind = db::ColumnKind::Text;

  JSON() = default;
  // The compact text of v (numbers exact ones kept as written); null or a
  // discarded value gives an empty value.
  static JSON Of(const Json& v);
  // Text kept byte for byte; blank or "null" (after trimming) is empty.
  static JSON Raw(std::string_view text);

  bool Empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }
  // The document, numbers kept as written; null when empty or unreadable.
  Json Document() const;

  db::Value ToColumnValue() const;
  static Result<JSON> FromColumnValue(const db::Value& v);

  bool operator==(const JSON&) const = default;

 private:
  std::string text_;
};

// Replaces each of the keys of a record's JSON object that holds a JSON
// column's text by the document that text holds (keys that are absent stay
// absent).
void EmbedDocuments(Json& record, std::initializer_list<std::string_view> keys);

}  // namespace vantri::caldrin::rawjson
