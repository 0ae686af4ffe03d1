/*
 * Ties the members of the two stored record types to table columns and turns records into JSON.
 * Each table description holds the column names, constraints, indexes and JSON names in one place,
 * so a new stored member needs its column added here. Single records are written through
 * model::ColumnsToJson, and a session with its messages is put together from those results.
 */
#include "products/ostrel/automation/records.h"

#include "platform/model/json.h"

namespace vantri::ostrel::automation {

// The pointer is unnamed and never read; its type alone picks the overload, so a null pointer will
// do.
const db::Table<AutomationSession>& DescribeTable(const AutomationSession*) {
  using R = AutomationSession;
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. C++ runs this initialisation once even when threads race to it.
  static const auto t =
      db::Table<R>("automation_sessions")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("owner_id", &R::OwnerID, {.size = 255, .not_null = true, .json = "owner_id"})
          .Column("title", &R::Title, {.json = "title"})
          .Column("status", &R::Status, {.size = 16, .not_null = true, .default_value = "'active'", .json = "status"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
          // The session list: one owner's sessions by last change.
          .Index("idx_automation_sessions_owner_updated", {"owner_id", "updated_at"});
  return t;
}

const db::Table<AutomationMessage>& DescribeTable(const AutomationMessage*) {
  using R = AutomationMessage;
  // Service::store relies on the unique index below: if two writers both try seq 8, the second
  // gets a duplicate key error, reads the maximum again and stores 9.
  static const auto t =
      db::Table<R>("automation_messages")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("session_id", &R::SessionID, {.size = 64, .not_null = true, .json = "session_id"})
          .Column("seq", &R::Seq, {.not_null = true, .json = "seq"})
          .Column("role", &R::Role, {.size = 16, .not_null = true, .json = "role"})
          .Column("content", &R::Content, {.json = "content"})
          .Column("reasoning_content", &R::ReasoningContent, {.json = "reasoning_content"})
          .Column("tool_calls_json", &R::ToolCallsJSON, {.json = "tool_calls_json"})
          // As the model named them, whatever their length.
          .Column("tool_call_id", &R::ToolCallID, {.json = "tool_call_id"})
          .Column("tool_name", &R::ToolName, {.json = "tool_name"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          // One position per message of a session; two writers racing for
          // a position meet here.
          .Index("idx_automation_messages_session_seq", {"session_id", "seq"}, true);
  return t;
}

Json ToJson(const AutomationSession& s) { return model::ColumnsToJson(s); }
Json ToJson(const AutomationMessage& m) { return model::ColumnsToJson(m); }

Json ToJson(const SessionDetail& d) {
  Json out = ToJson(d.Session);
  // Starts as an array, so a session without messages gives [] rather than null.
  Json messages = Json::array();
  for (const auto& m : d.Messages) messages.push_back(ToJson(m));
  out["messages"] = std::move(messages);
  return out;
}

}  // namespace vantri::ostrel::automation
