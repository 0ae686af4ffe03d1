// JSON, the raw JSON document of the delivery records' JSON columns and
// request members.
//
//   VT_TRY(auto rules, hub::JSON::Parse(R"({"max_concurrent": 2})"));
//   rules.Raw();         // {"max_concurrent":2}  (compact)
//   rules.Value();       // the document; null when empty
//
// One codec everywhere: an empty value and the document null are both
// stored as SQL NULL, a NULL column reads back empty, and a record's JSON
// answer leaves an empty value's key out, so that an answer shows what a
// re-read of the row shows.
#pragma once

#include <string>
#include <string_view>

#include "platform/db/record.h"
#include "platform/db/value.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/model/json.h"

namespace vantri::dorvane::hub {

class JSON {
 public:
  static constexpr db::ColumnKind kColumnKind = db::ColumnKind::Text;

  JSON() = default;
  // The compact text of v.
  static JSON From(const Json& v);
  // Keeps text that holds one JSON document (null included), compacted;
  // blank text is empty; anything else is an error.
  static Result<JSON> Parse(std::string_view text);

  // Empty, or the document null.
  bool Empty() const { return raw_.empty() || raw_ == "null"; }
  const std::string& Raw() const { return raw_; }
  // The document, its numbers as exact numbers (json::ExactNumber); null
  // when empty.
  Json Value() const;

  db::Value ToColumnValue() const;
  static Result<JSON> FromColumnValue(const db::Value& v);

  bool operator==(const JSON& o) const { return raw_ == o.raw_; }

 private:
  std::string raw_;
};

// The described columns of rec as a JSON object, with each "jsonb" column
// written as its document and left out when empty.
template <class T>
Json RecordJson(const T& rec) {
  Json out = model::ColumnsToJson(rec);
  const auto& table = db::TableOf<T>();
  for (size_t i = 0; i < table.Columns().size(); ++i) {
    const auto& col = table.Columns()[i];
    if (col.options.type != "jsonb" || col.options.json.empty() || col.options.json == "-") continue;
    // The member holds its compact text already: one exact reading.
    auto v = table.Get(rec, i);
    auto text = db::IsNull(v) ? Result<std::string>(std::string()) : db::ToText(v);
    auto doc = text && !text->empty() && *text != "null" ? json::ParseExact(*text, true) : Result<Json>(nullptr);
    if (!doc || doc->is_null()) {
      out.erase(col.options.json);
    } else {
      out[col.options.json] = std::move(*doc);
    }
  }
  return out;
}

}  // namespace vantri::dorvane::hub
