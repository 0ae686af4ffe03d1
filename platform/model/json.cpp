/*
 * Turns database records into JSON. ColumnJson converts a single column by its options, and each
 * ToJson overload starts from the stored columns, then adds members that are no columns, such as
 * linked records and lists. The overloads call one another for nested records, so the output goes
 * as deep as the records loaded. InsertAfter finds its place by JSON name, which ties these
 * functions to the json options in the DescribeTable functions.
 */
#include "platform/model/json.h"

#include <type_traits>
#include <variant>

namespace vantri::model {
namespace detail {

namespace {

Json ValueJson(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, Time>) {
          return text::FormatRFC3339(x);
        } else if constexpr (std::is_same_v<X, db::Bytes>) {
          // The bytes are copied as they are, without an encoding such as base64, so they should
          // hold UTF-8 text.
          return std::string(x.begin(), x.end());
        } else {
          return x;
        }
      },
      v);
}

bool IsEmpty(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<X, Time>) {
          return text::IsZero(x);
        } else if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, db::Bytes>) {
          return x.empty();
        } else {
          // Zero, 0.0 and false count as empty here.
          return x == X{};
        }
      },
      v);
}

}  // namespace

bool ColumnJson(const db::ColumnDef& column, const db::Value& value, Json& out) {
  const auto& o = column.options;
  // A nullable column is left out only when null, so a stored 0 or "" still appears; a column that
  // cannot be null is left out at its zero value. On false, out is untouched.
  if (o.omit_empty && (column.nullable ? db::IsNull(value) : IsEmpty(value))) return false;
  if (o.null_object && column.nullable) {
    const bool valid = !db::IsNull(value);
    // Age 42 gives {"Int64": 42, "Valid": true} and a null age {"Int64": 0, "Valid": false}. Every
    // other kind goes under "String".
    if (column.kind == db::ColumnKind::Integer) {
      out = Json::object({{"Int64", valid ? ValueJson(value) : Json(0)}, {"Valid", valid}});
    } else {
      out = Json::object({{"String", valid ? ValueJson(value) : Json("")}, {"Valid", valid}});
    }
    return true;
  }
  out = ValueJson(value);
  return true;
}

void InsertAfter(Json& obj, std::string_view after, std::string key, Json value) {
  if (!obj.contains(after)) {
    obj[key] = std::move(value);
    return;
  }
  // Adding "User" after "UserID" turns UserID, RoleID into UserID, User, RoleID. The key must not
  // be in obj yet, or its old value would overwrite the new one later in the loop.
  Json rebuilt = Json::object();
  for (auto& [k, v] : obj.items()) {
    rebuilt[k] = std::move(v);
    if (k == after) rebuilt[key] = std::move(value);
  }
  obj = std::move(rebuilt);
}

}  // namespace detail

namespace {

Json NullString(const std::optional<std::string>& s) {
  return Json::object({{"String", s.value_or("")}, {"Valid", s.has_value()}});
}

}  // namespace

Json ToJson(const Role& rec) {
  Json out = ColumnsToJson(rec);
  // Null means the permissions were not loaded, as opposed to a loaded but empty list.
  out["permissions"] = rec.Permissions ? ToJson(*rec.Permissions) : Json(nullptr);
  return out;
}

Json ToJson(const User& rec) {
  Json out = ColumnsToJson(rec);
  out["Roles"] = ToJson(rec.Roles);
  return out;
}

Json ToJson(const UserRole& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "UserID", "User", ToJson(rec.User));
  // RoleID is the last column, so appending puts Role right behind it.
  out["Role"] = ToJson(rec.Role);
  return out;
}

Json ToJson(const RoleRLSPolicy& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "RoleID", "Role", ToJson(rec.Role));
  out["RowLevelSecurityPolicy"] = ToJson(rec.RowLevelSecurityPolicy);
  return out;
}

Json ToJson(const RoleCLSPolicy& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "RoleID", "Role", ToJson(rec.Role));
  out["ColumnLevelSecurityPolicy"] = ToJson(rec.ColumnLevelSecurityPolicy);
  return out;
}

Json ToJson(const TableSchema& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "DataSourceID", "DataSource", ToJson(rec.DataSource));
  // Schema is not stored, so it is added by hand in the form null_object columns have.
  detail::InsertAfter(out, "TableName", "Schema", NullString(rec.Schema));
  out["Columns"] = ToJson(rec.Columns);
  return out;
}

Json ToJson(const ColumnSchema& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "TableSchemaID", "TableSchema", ToJson(rec.TableSchema));
  return out;
}

Json ToJson(const AgentTask& rec) {
  Json out = ColumnsToJson(rec);
  // With no steps the key is absent, not an empty list.
  if (!rec.Steps.empty()) out["steps"] = ToJson(rec.Steps);
  return out;
}

Json ToJson(const OrchestrationTask& rec) {
  Json out = ColumnsToJson(rec);
  if (!rec.SubTasks.empty()) out["sub_tasks"] = ToJson(rec.SubTasks);
  return out;
}

Json ToJson(const MessageFeedback& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "MessageID", "ConversationHistoryMessage",
                      rec.ConversationHistoryMessage ? ToJson(*rec.ConversationHistoryMessage)
                                                     : Json(nullptr));
  return out;
}

Json ToJson(const Conversation& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "UserID", "User", ToJson(rec.User));
  out["History"] = ToJson(rec.History);
  return out;
}

Json ToJson(const ConversationHistory& rec) {
  Json out = ColumnsToJson(rec);
  detail::InsertAfter(out, "ConversationID", "Conversation", ToJson(rec.Conversation));
  // Feedback and message can each contain the other, so one side has to be empty for the nesting
  // to end.
  out["Feedback"] = rec.Feedback ? ToJson(*rec.Feedback) : Json(nullptr);
  return out;
}

}  // namespace vantri::model
