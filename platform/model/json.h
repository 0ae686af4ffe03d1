// JSON of the records, driven by their table descriptions: each described
// column under its `json` key in table order ("-" or no key: not written),
// `omit_empty` leaves out an empty value (an absent one for nullable
// members), `null_object` writes {"String"|"Int64": v, "Valid": b}, times are
// RFC 3339 text. Records with relation members add them by hand below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/model/model.h"

namespace vantri::model {

namespace detail {

// Sets out to the JSON of one column value; false when it is left out.
bool ColumnJson(const db::ColumnDef& column, const db::Value& value, Json& out);

// Puts key: value right after the member `after` of obj (at the end when
// obj has no such member).
void InsertAfter(Json& obj, std::string_view after, std::string key, Json value);

}  // namespace detail

// The described columns of rec as a JSON object.
template <class T>
Json ColumnsToJson(const T& rec) {
  const auto& table = db::TableOf<T>();
  Json out = Json::object();
  const auto& columns = table.Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& key = columns[i].options.json;
    if (key.empty() || key == "-") continue;
    Json v;
    if (detail::ColumnJson(columns[i], table.Get(rec, i), v)) out[key] = std::move(v);
  }
  return out;
}

template <class T>
Json ToJson(const T& rec) {
  return ColumnsToJson(rec);
}

// Records with relation members.
Json ToJson(const Role& rec);
Json ToJson(const User& rec);
Json ToJson(const UserRole& rec);
Json ToJson(const RoleRLSPolicy& rec);
Json ToJson(const RoleCLSPolicy& rec);
Json ToJson(const TableSchema& rec);
Json ToJson(const ColumnSchema& rec);
Json ToJson(const AgentTask& rec);
Json ToJson(const OrchestrationTask& rec);
Json ToJson(const MessageFeedback& rec);
Json ToJson(const Conversation& rec);
Json ToJson(const ConversationHistory& rec);

// A JSON array of the records.
template <class T>
Json ToJson(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

}  // namespace vantri::model
