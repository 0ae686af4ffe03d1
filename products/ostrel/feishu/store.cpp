/*
 * Maps the bot's three records to their tables and implements saving and loading for sessions and
 * contacts. The DescribeTable overloads give the generic database functions the column layout, and
 * AutoMigrate must have run before a query can succeed. Saves check their input, stamp the time
 * and upsert on the primary key, so repeating one updates the same row. Loads tell "no such row",
 * an empty optional, from a database error, and ensureChannelSession combines both sides to return
 * a row that it creates when absent.
 */
#include "products/ostrel/feishu/store.h"

#include "platform/db/crud.h"
#include "platform/db/migrate.h"

namespace vantri::ostrel::feishu {

// The pointer is never read; its type alone selects the overload for a record.
const db::Table<FeishuChannelSession>& DescribeTable(const FeishuChannelSession*) {
  using R = FeishuChannelSession;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialization happen once even with several threads.
  static const auto t = db::Table<R>(R::TableName())
                            .Column("session_key", &R::SessionKey, {.type = "varchar(255)", .primary_key = true, .json = "session_key"})
                            .Column("automation_session_id", &R::AutomationSessionID, {.type = "varchar(64)", .json = "automation_session_id"})
                            .Column("channel", &R::Channel, {.type = "varchar(32)", .json = "channel"})
                            .Column("title", &R::Title, {.json = "title"})
                            .Column("updated_at", &R::UpdatedAt, {.json = "updated_at"});
  return t;
}

const db::Table<FeishuContact>& DescribeTable(const FeishuContact*) {
  using R = FeishuContact;
  static const auto t = db::Table<R>(R::TableName())
                            .Column("open_id", &R::OpenID, {.type = "varchar(128)", .primary_key = true, .json = "open_id"})
                            .Column("chat_id", &R::ChatID, {.type = "varchar(128)", .json = "chat_id"})
                            .Column("user_name", &R::UserName, {.type = "varchar(255)", .json = "user_name"})
                            .Column("updated_at", &R::UpdatedAt, {.json = "updated_at"});
  return t;
}

const db::Table<FeishuUserBinding>& DescribeTable(const FeishuUserBinding*) {
  using R = FeishuUserBinding;
  // user_id is the one column here marked as not null and indexed, since a binding without a suite
  // user would mean nothing.
  static const auto t = db::Table<R>(R::TableName())
                            .Column("open_id", &R::OpenID, {.type = "varchar(128)", .primary_key = true, .json = "open_id"})
                            .Column("user_id", &R::UserID, {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "user_id"})
                            .Column("created_by", &R::CreatedBy, {.type = "varchar(36)", .json = "created_by"})
                            .Column("created_at", &R::CreatedAt, {.json = "created_at"});
  return t;
}

// May be run again on tables that already exist; the store tests do so in their set-up.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<FeishuChannelSession>(c, s));
  VT_CHECK(db::Migrate<FeishuContact>(c, s));
  return db::Migrate<FeishuUserBinding>(c, s);
}

Status saveChannelSession(const ctx::Context& c, const db::Session* s, FeishuChannelSession* row) {
  if (!s) return Fail(NewError("feishu: db is nil"));
  if (!row || row->SessionKey.empty()) return Fail(NewError("feishu: session key is empty"));
  // Written into the caller's row before the upsert, so any time the caller had set is replaced,
  // and the new one stays there even if the write fails.
  row->UpdatedAt = text::Now();
  // One statement, so that concurrent first saves of a key both succeed.
  return db::Upsert(c, *s, *row, {"session_key"});
}

Result<std::optional<FeishuChannelSession>> loadChannelSession(const ctx::Context& c, const db::Session* s,
                                                               const std::string& session_key) {
  // A missing database or key is a successful result with nothing in it, not an error, and no
  // query is sent.
  if (!s || session_key.empty()) return std::optional<FeishuChannelSession>();
  return db::First<FeishuChannelSession>(c, *s, "session_key = ?", {session_key});
}

Result<FeishuChannelSession> ensureChannelSession(const ctx::Context& c, const db::Session* s,
                                                  const std::string& session_key, const std::string& default_channel) {
  // With a null database or empty key this finds nothing, so the two checks below still decide
  // which error is given.
  VT_TRY(auto found, loadChannelSession(c, s, session_key));
  if (found) return std::move(*found);
  if (!s) return Fail(NewError("feishu: db is nil"));
  if (session_key.empty()) return Fail(NewError("feishu: session key is empty"));
  // The default channel matters only for a new row: an existing "nlq" row stays "nlq" when
  // "copilot" is passed. An empty default becomes "copilot".
  FeishuChannelSession row{.SessionKey = session_key,
                           .AutomationSessionID = "",
                           .Channel = default_channel.empty() ? "copilot" : default_channel,
                           .Title = "",
                           .UpdatedAt = text::Now()};
  // Inserted only while absent: a row that another handler of the session
  // saved since the look-up (a binding) is kept and returned.
  VT_CHECK(db::InsertOrIgnore(c, *s, row));
  // The insert may have been skipped in favour of another handler's row, so the table is read
  // again rather than trusting the local copy.
  VT_TRY(auto stored, loadChannelSession(c, s, session_key));
  if (stored) return std::move(*stored);
  // Reached only if the row is gone again by the second look-up; the caller then gets the values
  // that were to be inserted.
  return row;
}

Status saveContact(const ctx::Context& c, const db::Session* s, FeishuContact* contact) {
  if (!s) return Fail(NewError("feishu: db is nil"));
  if (!contact || contact->OpenID.empty()) return Fail(NewError("feishu: open id is empty"));
  // Without this check an upsert could blank a stored chat id, and LookupChatIDByOpenID could not
  // tell that from an unknown user.
  if (contact->ChatID.empty()) return Fail(NewError("feishu: chat id is empty"));
  contact->UpdatedAt = text::Now();
  return db::Upsert(c, *s, *contact, {"open_id"});
}

Result<std::optional<FeishuContact>> loadContactByOpenID(const ctx::Context& c, const db::Session* s,
                                                         const std::string& open_id) {
  if (!s || open_id.empty()) return std::optional<FeishuContact>();
  return db::First<FeishuContact>(c, *s, "open_id = ?", {open_id});
}

std::string LookupChatIDByOpenID(const ctx::Context& c, const db::Session* s, const std::string& open_id) {
  auto found = loadContactByOpenID(c, s, open_id);
  // The order matters: the first test covers a database error, and only a successful result may be
  // dereferenced to see whether a contact was found.
  if (!found || !*found) return "";
  return (*found)->ChatID;
}

}  // namespace vantri::ostrel::feishu
