/*
 * Maps conversations, their messages and the feedback on messages to tables. The three are linked
 * by string keys: a message names its conversation by id, and feedback names its message by
 * message_id, not by the numeric row id. Linked objects held in the structs have no columns and
 * must be loaded apart. JSON names repeat the C++ member names, capitals included, so renaming a
 * key here changes what JSON readers see.
 */
#include "platform/model/ai_conversation.h"

namespace vantri::model {

// Unique on message_id allows at most one feedback row per message, so a second opinion has to
// update the first. The reference can point at message_id because that column is unique in its own
// table too.
const db::Table<MessageFeedback>& DescribeTable(const MessageFeedback*) {
  using R = MessageFeedback;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("message_id", &R::MessageID,
              {.not_null = true, .unique = true, .references = "conversation_history.message_id",
               .json = "MessageID"})
      .Column("is_positive", &R::IsPositive, {.not_null = true, .json = "IsPositive"})
      .Column("star_rating", &R::StarRating, {.json = "StarRating", .null_object = true})
      .Column("correction_text", &R::CorrectionText,
              {.json = "CorrectionText", .null_object = true})
      .Column("feedback_type", &R::FeedbackType, {.json = "FeedbackType", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"});
  return t;
}

// The table name is written out because this struct has no TableName function, unlike the other
// two.
const db::Table<Conversation>& DescribeTable(const Conversation*) {
  using R = Conversation;
  static const auto t = db::Table<R>("conversations")
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "ID"})
      .Column("user_id", &R::UserID,
              {.type = "varchar(255)", .not_null = true, .indexed = true,
               .references = "users.id", .json = "UserID"})
      .Column("title", &R::Title, {.not_null = true, .json = "Title"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"});
  return t;
}

// The check admits two authors, so a third kind must be added to it before any such row is stored.
// Fields typed jsonb hold JSON text in optional strings: leave them as nullopt when there is no
// value, since an empty string is not valid JSON.
const db::Table<ConversationHistory>& DescribeTable(const ConversationHistory*) {
  using R = ConversationHistory;
  // The share_id column is unique but optional: rows without one hold null, and nulls do not clash
  // in PostgreSQL, whereas a repeated value does. Every optional field here also carries
  // null_object.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("conversation_id", &R::ConversationID,
              {.type = "varchar(255)", .not_null = true, .indexed = true,
               .references = "conversations.id", .json = "ConversationID"})
      .Column("session_id", &R::SessionID, {.not_null = true, .indexed = true, .json = "SessionID"})
      .Column("message_id", &R::MessageID, {.not_null = true, .unique = true, .json = "MessageID"})
      .Column("author", &R::Author,
              {.not_null = true, .check = "author IN ('USER', 'SYSTEM')", .json = "Author"})
      .Column("content", &R::Content, {.not_null = true, .json = "Content"})
      .Column("explanation", &R::Explanation, {.json = "Explanation", .null_object = true})
      .Column("sql_query", &R::SQLQuery, {.json = "SQLQuery", .null_object = true})
      .Column("data_result", &R::DataResult,
              {.type = "jsonb", .json = "DataResult", .null_object = true})
      .Column("timestamp", &R::Timestamp, {.set_at_insert = true, .json = "Timestamp"})
      .Column("visualization_config", &R::VisualizationConfig,
              {.type = "jsonb", .json = "VisualizationConfig", .null_object = true})
      .Column("intent_info", &R::IntentInfo,
              {.type = "jsonb", .json = "IntentInfo", .null_object = true})
      .Column("rag_context", &R::RAGContext,
              {.type = "jsonb", .json = "RAGContext", .null_object = true})
      .Column("sql_explanation", &R::SQLExplanation,
              {.json = "SQLExplanation", .null_object = true})
      .Column("analysis_path", &R::AnalysisPath,
              {.type = "jsonb", .json = "AnalysisPath", .null_object = true})
      .Column("share_id", &R::ShareID, {.unique = true, .json = "ShareID", .null_object = true})
      .Column("data_source_id", &R::DataSourceID,
              {.indexed = true, .json = "DataSourceID", .null_object = true});
  return t;
}

}  // namespace vantri::model
