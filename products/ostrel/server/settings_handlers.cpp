// Administrator consoles: stored settings (secret values encrypted at rest
// and masked in answers), the e-mail service and the chat bot.
#include <array>
#include <optional>
#include <string_view>

#include "platform/config/config.h"
#include "platform/config/overrides.h"
#include "platform/crypto/secret.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/mailer/mailer.h"
#include "platform/model/catalog.h"
#include "platform/repository/setting_repository.h"
#include "platform/text/text.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

// Used in both directions: answers show it in place of a secret, and an upsert sending it back
// means that the secret is unchanged.
constexpr std::string_view kMask = "****";

// The text member `key` of a JSON object into out: absent or null leaves it
// empty; any other kind of value fails.
bool readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The body as a JSON object whose `keys` are texts; none when it is not.
template <size_t N>
std::optional<std::array<std::string, N>> readTexts(const http::Context& c, const char* const (&keys)[N]) {
  auto body = c.BodyJson();
  // Unparsable bodies and JSON of another kind, such as [], are refused alike.
  if (!body || !body->is_object()) return std::nullopt;
  std::array<std::string, N> out;
  // One value of the wrong kind refuses the whole body: {"key":"K","value":1} gives none, while a
  // missing "value" gives empty text.
  for (size_t i = 0; i < N; ++i)
    if (!readText(*body, keys[i], out[i])) return std::nullopt;
  return out;
}

struct upsertSettingRequest {
  std::string Key, Value, Type, Description;
};

// Only the key is required, and it is taken as sent, without trimming. The positions used below
// follow the order of the names in keys.
std::optional<upsertSettingRequest> readUpsert(const http::Context& c) {
  static const char* const keys[] = {"key", "value", "type", "description"};
  auto f = readTexts(c, keys);
  if (!f || (*f)[0].empty()) return std::nullopt;
  return upsertSettingRequest{(*f)[0], (*f)[1], (*f)[2], (*f)[3]};
}

// A setting as answered: every column as text, a secret value masked.
Json settingView(const model::Setting& s) {
  // A null column and an empty text look the same in the answer.
  std::string value = s.SettingValue.value_or("");
  const std::string typ = s.SettingType.value_or("");
  // An empty secret is shown empty, so the console can tell an unset secret from a stored one.
  if (!value.empty() && config::IsSecretSetting(s.SettingKey, typ)) value = kMask;
  return Json{{"key", s.SettingKey}, {"value", value}, {"type", typ}, {"description", s.Description.value_or("")}};
}

}  // namespace

void Server::handleListSettings(http::Context& c) {
  auto rows = settingRepo->List(c, 0, 0);
  if (!rows) return errorResponse(c, rows.error());
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(settingView(row));
  c.JSON(200, Json{{"settings", std::move(list)}});
}

// Three outcomes: a failed read, a successful read without a row (404), and a row.
void Server::handleGetSetting(http::Context& c) {
  auto row = settingRepo->GetByKey(c, c.Param("key"));
  if (!row) return errorResponse(c, row.error());
  if (!*row) return errorResponse(c, ierr::New(ierr::ErrNotFound, "setting not found"));
  c.JSON(200, Json{{"setting", settingView(**row)}});
}

void Server::handleUpsertSetting(http::Context& c) {
  auto req = readUpsert(c);
  if (!req) return invalidRequest(c, "invalid request body");
  std::string value = req->Value;
  // The mask stands for the stored (already encrypted) value: the value
  // column is not written then, so a secret stored meanwhile stays; with
  // no stored row the mask itself is kept, which loading never applies.
  const bool keep = config::IsSecretSetting(req->Key, req->Type) && value == kMask;
  // Both the key and the type decide whether a value is secret. An empty value is stored as it is,
  // so clearing a secret does not leave a ciphertext of nothing.
  if (config::IsSecretSetting(req->Key, req->Type) && !keep && !value.empty()) {
    auto sealed = crypto::EncryptSecret(value, settingsKey);
    if (!sealed) return errorResponse(c, sealed.error());
    value = std::move(*sealed);
  }
  model::Setting s;
  s.SettingKey = req->Key;
  s.SettingValue = std::move(value);
  s.SettingType = req->Type;
  s.Description = req->Description;
  if (auto st = keep ? settingRepo->SaveKeepingValue(c, s) : settingRepo->Save(c, s); !st)
    return errorResponse(c, st.error());
  if (keep) {
    // The value kept is answered as stored (masked, or empty).
    auto stored = settingRepo->GetByKey(c, req->Key);
    if (!stored) return errorResponse(c, stored.error());
    // If the row was deleted between the save and this read, s still holds the mask and the answer
    // shows that.
    if (*stored) s.SettingValue = (*stored)->SettingValue;
  }
  // For a secret, s holds the ciphertext at this point; settingView masks it because key and type
  // are the ones just used to encrypt it.
  c.JSON(200, Json{{"setting", settingView(s)}});
}

// Deleting a key that was never stored also answers 200, so the call can be repeated.
void Server::handleDeleteSetting(http::Context& c) {
  if (auto st = settingRepo->DeleteByKey(c, c.Param("key")); !st) return errorResponse(c, st.error());
  c.JSON(200, Json{{"deleted", true}});
}

// Reads the configuration in force, so a reload shows at once. The password is only tested for
// being empty and is never put in the answer.
void Server::handleEmailStatus(http::Context& c) {
  const auto cfg = currentConfig();
  const auto& em = cfg->Email;
  const bool configured = !em.Server.empty() && !em.Username.empty() && !em.Password.empty();
  c.JSON(200, Json{{"enabled", em.Enabled},
                   {"configured", configured},
                   {"server", em.Server},
                   {"from", em.From},
                   {"port", em.Port}});
}

// The mailer object decides here, not the configuration: after a reload the status can say enabled
// while this still answers that no mailer exists.
void Server::handleEmailTest(http::Context& c) {
  if (!mailer) return invalidRequest(c, "邮件服务未配置");
  static const char* const keys[] = {"to"};
  auto f = readTexts(c, keys);
  // An unreadable body, a missing address and one made of Unicode spaces such as U+3000 all end as
  // empty text and get the same answer.
  const std::string to = f ? std::string(text::TrimUnicodeSpace((*f)[0])) : std::string();
  if (to.empty()) return invalidRequest(c, "to 不能为空");
  const std::string body =
      "你好，这是 Vantri Action Platform 邮件服务连通性测试。\n\n发送时间：" + text::FormatLocalDateTime(text::Now());
  if (auto st = mailer->SendEmail(c, {to}, "Vantri Action Platform 邮件服务测试", body); !st) {
    logger.Warn("邮件服务测试发送失败", {{"to", to}, {"error", ErrorText(st.error())}});
    return errorResponse(c, st.error());
  }
  logger.Info("邮件服务测试发送成功", {{"to", to}});
  c.JSON(200, Json{{"success", true}, {"to", to}});
}

// A running engine reports its own state and the configuration is not consulted; without one the
// answer is built from the configuration.
void Server::handleFeishuStatus(http::Context& c) {
  if (feishuEngine) {
    Json status = feishuEngine->EngineStatus();
    // Set after the engine's own members, so it holds whatever the engine reported.
    status["running"] = true;
    c.JSON(200, status);
    return;
  }
  const auto cfg = currentConfig();
  const auto& fs = cfg->Feishu;
  c.JSON(200, Json{{"enabled", fs.Enabled},
                   {"running", false},
                   {"configured", !fs.AppID.empty() && !fs.AppSecret.empty()},
                   {"app_id", fs.AppID}});
}

// Checks run in a fixed order: bot, body with type and id, content, then the value of
// receive_type. An unknown type without content is therefore answered with the content message.
void Server::handleFeishuPush(http::Context& c) {
  if (!feishuEngine) return invalidRequest(c, "飞书机器人未启动");
  static const char* const keys[] = {"receive_type", "receive_id", "content"};
  auto f = readTexts(c, keys);
  if (!f || (*f)[0].empty() || (*f)[1].empty()) return invalidRequest(c, "invalid request body");
  const auto& [receive_type, receive_id, content] = *f;
  // Content is not trimmed: a single space passes and is pushed.
  if (content.empty()) return invalidRequest(c, "content 不能为空");
  Status st;
  if (receive_type == "chat_id")
    st = feishuEngine->PushToChat(c, receive_id, content);
  else if (receive_type == "open_id")
    st = feishuEngine->PushToUser(c, receive_id, content);
  else
    return invalidRequest(c, "receive_type 仅支持 open_id 或 chat_id");
  if (!st) return errorResponse(c, st.error());
  c.JSON(200, Json{{"success", true}});
}

}  // namespace vantri::ostrel::server
