// The AI product's conversations, their messages and message feedback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/model/identity.h"
#include "platform/text/text.h"

namespace vantri::model {

struct ConversationHistory;

// Feedback on one message, keyed by the message id.
struct MessageFeedback {
  static std::string TableName() { return "message_feedback"; }

  uint64_t ID = 0;
  std::string MessageID{};
  // The message whose message_id is MessageID; null when not loaded.
  std::shared_ptr<ConversationHistory> ConversationHistoryMessage{};
  bool IsPositive = false;
  std::optional<int64_t> StarRating{};
  std::optional<std::string> CorrectionText{};
  std::optional<std::string> FeedbackType{};
  Time CreatedAt{};
};

// A conversation of a user (table conversations).
struct Conversation {
  std::string ID{};
  std::string UserID{};
  model::User User{};
  std::string Title{};
  Time CreatedAt{};
  Time UpdatedAt{};
  // clang takes a default member initialiser here for a use of the vector's
  // destructor, which needs ConversationHistory, still incomplete; g++ wants one so that
  // designated initialisers may leave the member out without a warning.
#ifdef __clang__
  std::vector<ConversationHistory> History;  // conversation_id = ID
#else
  std::vector<ConversationHistory> History{};  // conversation_id = ID
#endif
};

// One message of a conversation. Author is "USER" or "SYSTEM".
struct ConversationHistory {
  static std::string TableName() { return "conversation_history"; }

  uint64_t ID = 0;
  std::string ConversationID{};
  model::Conversation Conversation{};
  std::string SessionID{};
  std::string MessageID{};
  std::string Author{};
  std::string Content{};
  std::optional<std::string> Explanation{};
  std::optional<std::string> SQLQuery{};
  std::optional<std::string> DataResult{};  // jsonb
  Time Timestamp{};
  std::optional<std::string> VisualizationConfig{};  // jsonb
  std::optional<std::string> IntentInfo{};           // jsonb
  std::optional<std::string> RAGContext{};           // jsonb
  std::optional<std::string> SQLExplanation{};
  std::optional<std::string> AnalysisPath{};  // jsonb
  std::optional<std::string> ShareID{};
  std::optional<int64_t> DataSourceID{};
  // The feedback row with this message's message_id, when loaded.
  std::optional<MessageFeedback> Feedback{};
};

const db::Table<MessageFeedback>& DescribeTable(const MessageFeedback*);
const db::Table<Conversation>& DescribeTable(const Conversation*);
const db::Table<ConversationHistory>& DescribeTable(const ConversationHistory*);

}  // namespace vantri::model
