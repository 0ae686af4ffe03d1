// Records of the automation copilot: a user's sessions and their messages,
// the result of one turn and the events a turn emits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::ostrel::automation {

inline constexpr const char* kSessionActive = "active";

struct AutomationSession {
  std::string ID{};
  std::string OwnerID{};
  std::string Title{};
  std::string Status = kSessionActive;
  Time CreatedAt{};
  Time UpdatedAt{};
};
const db::Table<AutomationSession>& DescribeTable(const AutomationSession*);
Json ToJson(const AutomationSession& s);

struct AutomationMessage {
  std::string ID{};
  std::string SessionID{};
  int64_t Seq = 0;
  std::string Role{};  // "user", "assistant", "tool"
  std::string Content{};
  std::string ReasoningContent{};
  std::string ToolCallsJSON{};  // the assistant's tool calls as a JSON array, or empty
  std::string ToolCallID{};     // a tool message: the call it answers
  std::string ToolName{};
  Time CreatedAt{};
};
const db::Table<AutomationMessage>& DescribeTable(const AutomationMessage*);
Json ToJson(const AutomationMessage& m);

struct SessionDetail {
  AutomationSession Session{};
  std::vector<AutomationMessage> Messages{};  // ascending Seq
};
// The session's members with "messages" beside them.
Json ToJson(const SessionDetail& d);

struct ChatResult {
  std::string SessionID{};
  std::string MessageID{};
  std::string Content{};
};

// One event of a turn: "tool_call", "tool_result", "token" or "done".
struct Event {
  std::string Type{};
  std::map<std::string, Json> Data{};
};

using EmitFunc = std::function<Status(const Event&)>;

}  // namespace vantri::ostrel::automation
