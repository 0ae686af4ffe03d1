// The bot's tables: the state of each chat session, the private chat of
// each user who wrote to the bot, and the suite user each Feishu user is
// bound to. The server's start-up migration creates them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/text/text.h"

namespace vantri::ostrel::feishu {

struct FeishuChannelSession {
  static std::string TableName() { return "feishu_channel_sessions"; }
  std::string SessionKey{};
  std::string AutomationSessionID{};  // empty: unbound
  std::string Channel{};              // "copilot" or "nlq"
  std::string Title{};
  Time UpdatedAt{};
};

struct FeishuContact {
  static std::string TableName() { return "feishu_contacts"; }
  std::string OpenID{};
  std::string ChatID{};
  std::string UserName{};
  Time UpdatedAt{};
};

// A Feishu user acting as a stored suite user; kept by administrators.
struct FeishuUserBinding {
  static std::string TableName() { return "feishu_user_bindings"; }
  std::string OpenID{};
  std::string UserID{};
  std::string CreatedBy{};
  Time CreatedAt{};
};

const db::Table<FeishuChannelSession>& DescribeTable(const FeishuChannelSession*);
const db::Table<FeishuContact>& DescribeTable(const FeishuContact*);
const db::Table<FeishuUserBinding>& DescribeTable(const FeishuUserBinding*);

// Creates or completes the three tables.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// A null database is allowed: saves fail with "feishu: db is nil", loads
// find nothing.
Status saveChannelSession(const ctx::Context& c, const db::Session* s, FeishuChannelSession* row);
Result<std::optional<FeishuChannelSession>> loadChannelSession(const ctx::Context& c, const db::Session* s,
                                                               const std::string& session_key);
Result<FeishuChannelSession> ensureChannelSession(const ctx::Context& c, const db::Session* s,
                                                  const std::string& session_key, const std::string& default_channel);
Status saveContact(const ctx::Context& c, const db::Session* s, FeishuContact* contact);
Result<std::optional<FeishuContact>> loadContactByOpenID(const ctx::Context& c, const db::Session* s,
                                                         const std::string& open_id);
// The stored chat id of the open id; empty when none or on failure.
std::string LookupChatIDByOpenID(const ctx::Context& c, const db::Session* s, const std::string& open_id);

}  // namespace vantri::ostrel::feishu
