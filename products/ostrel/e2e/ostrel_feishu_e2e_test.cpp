// The chat bot over the real ostrel program: its tables and the
// administrators' binding routes (the sqlite3 shell reads what it stored),
// and the bot itself against the fake open platform of testing/.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/tokens.h"
#include "platform/crypto/base64.h"
#include "testing/fake_feishu.h"
#include "testing/fake_llm.h"
#include "testing/jq.h"

namespace vantri::ostrel::e2e {
namespace {

using testing::Jq;

using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "e2e-Fsh-admin-5127";

// What a shell command prints (standard error included).
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// What the sqlite3 shell prints for a statement on a database file.
std::string SQLiteShell(const std::filesystem::path& file, const std::string& sql) {
  std::string out = Shell("sqlite3 -readonly -cmd '.timeout 5000' '" + file.string() + "' \"" + sql + "\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The program with the administrator signed in, and the helpers of every
// test here.
class FeishuE2EBase : public ::testing::Test {
 protected:
  void StartProgram(const std::string& extra_config = "") {
    auto started = proc.Start({.extra_config = extra_config, .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    proc.Kill();
  }

  struct Reply {
    int status = 0;
    Json body;
  };
  Reply Api(const std::string& method, const std::string& path, const std::string& token,
            const std::optional<Json>& body = std::nullopt) {
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      req.body = json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = client.Do(ctx::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return {};
    }
    Reply out{res->status, Json()};
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Api("POST", "/api/v1/auth/login", "", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  std::string Platform(const std::string& sql) { return SQLiteShell(proc.WorkDir() / "data" / "platform.db", sql); }

  OstrelProcess proc;
  http::Client client{http::ClientOptions{.timeout = 30s, .connect_timeout = 5s}};
  std::string admin;
};

class OstrelFeishuE2E : public FeishuE2EBase {
 protected:
  void SetUp() override { StartProgram(); }
};

TEST_F(OstrelFeishuE2E, TablesExistAndAdministratorsKeepTheBindings) {
  // The start-up migration made the bot's tables with their columns.
  EXPECT_EQ(Platform("SELECT group_concat(name, ',') FROM pragma_table_info('feishu_channel_sessions')"),
            "session_key,automation_session_id,channel,title,updated_at");
  EXPECT_EQ(Platform("SELECT group_concat(name, ',') FROM pragma_table_info('feishu_contacts')"),
            "open_id,chat_id,user_name,updated_at");
  EXPECT_EQ(Platform("SELECT group_concat(name, ',') FROM pragma_table_info('feishu_user_bindings')"),
            "open_id,user_id,created_by,created_at");

  ASSERT_EQ(Api("POST", "/api/v1/auth/register", "", Json{{"username", "e2e_fsh_user"}, {"password", "Fsh-pass-8823"}})
                .status,
            201);
  const std::string user = Login("e2e_fsh_user", "Fsh-pass-8823");
  ASSERT_FALSE(user.empty());
  const std::string user_id = Api("GET", "/api/v1/me", user).body.value("id", "");
  const std::string admin_id = Api("GET", "/api/v1/me", admin).body.value("id", "");
  ASSERT_FALSE(user_id.empty());

  // A normal user may do none of it, not even bind themself.
  struct Call {
    const char* method;
    const char* path;
    std::optional<Json> body;
  } calls[] = {
      {"GET", "/api/v1/feishu/bindings", std::nullopt},
      {"PUT", "/api/v1/feishu/bindings/ou_e2e1", Json{{"username", "e2e_fsh_user"}}},
      {"DELETE", "/api/v1/feishu/bindings/ou_e2e1", std::nullopt},
      {"POST", "/api/v1/feishu/push", Json{{"receive_type", "chat_id"}, {"receive_id", "oc_e2e"}, {"content", "hi"}}},
      {"GET", "/api/v1/feishu/status", std::nullopt},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(Api(c.method, c.path, user, c.body).status, 403) << c.method << " " << c.path;
    EXPECT_EQ(Api(c.method, c.path, "", c.body).status, 401) << c.method << " " << c.path;
  }
  // Tokens under the suite's shared signing key that claim "admin": one of
  // another program's user, one of this user. Neither binds anyone.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto foreign = security::SignToken(
      "HS256", Json{{"sub", "caldrin_user"}, {"id", "caldrin-only-id"}, {"roles", {"admin"}}, {"exp", now.count() + 600}},
      kTestSecretKey);
  auto claims_admin = security::SignToken(
      "HS256", Json{{"sub", "e2e_fsh_user"}, {"id", user_id}, {"roles", {"admin"}}, {"exp", now.count() + 600},
           {"inst", vantri::testing::TokenInstance(user)}},
      kTestSecretKey);
  ASSERT_TRUE(foreign && claims_admin);
  for (const auto& c : calls) {
    EXPECT_EQ(Api(c.method, c.path, *foreign, c.body).status, 401) << c.method << " " << c.path;
    EXPECT_EQ(Api(c.method, c.path, *claims_admin, c.body).status, 403) << c.method << " " << c.path;
  }
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM feishu_user_bindings"), "0");

  auto put = Api("PUT", "/api/v1/feishu/bindings/ou_e2e1", admin,
                 Json{{"username", "e2e_fsh_user"}, {"created_by", "someone"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body["code"], 0);
  EXPECT_EQ(put.body["message"], "ok");
  EXPECT_EQ(put.body["data"]["user_id"], user_id);
  EXPECT_EQ(Platform("SELECT open_id || '|' || user_id || '|' || created_by FROM feishu_user_bindings"),
            "ou_e2e1|" + user_id + "|" + admin_id);

  auto unknown = Api("PUT", "/api/v1/feishu/bindings/ou_e2e2", admin, Json{{"username", "nobody_here"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (Json{{"code", "NOT_FOUND"}, {"error", "用户不存在: nobody_here"}}));

  auto list = Api("GET", "/api/v1/feishu/bindings", admin);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["open_id"], "ou_e2e1");

  EXPECT_EQ(Api("DELETE", "/api/v1/feishu/bindings/ou_e2e1", admin).status, 200);
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM feishu_user_bindings"), "0");
  EXPECT_EQ(proc.Terminate(), 0);
}


// ---- the bot against the fake open platform ----

constexpr const char* kUser = "ou_e2e_alice";   // bound to a suite user
constexpr const char* kStranger = "ou_e2e_bob";  // bound to nobody

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An "im.message.receive_v1" event of a text message.
Json TextEvent(const std::string& message_id, const std::string& sender, const std::string& text,
               const std::string& chat_type = "p2p", const std::string& chat_id = "oc_e2e_p2p",
               Json mentions = Json::array(), int64_t create_ms = NowMs()) {
  return Json{{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}},
              {"message",
               {{"message_id", message_id},
                {"chat_id", chat_id},
                {"chat_type", chat_type},
                {"message_type", "text"},
                {"content", json::Write(Json{{"text", text}})},
                {"create_time", std::to_string(create_ms)},
                {"mentions", std::move(mentions)}}}};
}

std::string ReplyPath(const std::string& message_id) { return "/open-apis/im/v1/messages/" + message_id + "/reply"; }

class FeishuBotE2E : public FeishuE2EBase {
 protected:
  void SetUp() override {
    StartProgram(BotConfig() + ExtraConfig());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs.WaitFor([&] { return fs.OpenConnections() == 1; })) << "no long connection";
    // A suite user, bound to kUser.
    ASSERT_EQ(Api("POST", "/api/v1/auth/register", "", Json{{"username", "e2e_bot_user"}, {"password", "Bot-pass-5531"}})
                  .status,
              201);
    ASSERT_EQ(Api("PUT", std::string("/api/v1/feishu/bindings/") + kUser, admin, Json{{"username", "e2e_bot_user"}})
                  .status,
              200);
  }
  // Further YAML sections of the program's configuration.
  virtual std::string ExtraConfig() const { return ""; }
  std::string BotConfig(const std::string& progress_style = "legacy") const {
    return "feishu:\n  enabled: true\n  app_id: \"" + fs.Options().appID + "\"\n  app_secret: \"" +
           fs.Options().appSecret + "\"\n  domain: \"" + fs.URL() + "\"\n  allow_from: \"*\"\n  progress_style: \"" +
           progress_style + "\"\n";
  }
  // Pushes the event and waits for the program's answer frame.
  std::string Push(const std::string& type, const Json& event) {
    const std::string id = fs.PushEvent(type, event);
    EXPECT_FALSE(id.empty()) << "no open connection";
    EXPECT_TRUE(fs.WaitAnswer(id)) << "no answer to " << type;
    return id;
  }
  // The requests that arrived at a reply path, once `n` of them have (the
  // ones that came by then when the wait runs out).
  std::vector<testing::FakeFeishu::Request> Replies(const std::string& message_id, size_t n = 1) {
    fs.WaitFor([&] { return fs.Requests(ReplyPath(message_id)).size() >= n; });
    return fs.Requests(ReplyPath(message_id));
  }
  static std::string TextOf(const testing::FakeFeishu::Request& r) {
    auto content = json::Parse(r.json.value("content", ""));
    return content && content->is_object() ? content->value("text", "") : "";
  }

  testing::FakeFeishu fs;
};

TEST_F(FeishuBotE2E, StartHandshakeStatusAndShutdown) {
  auto endpoint = fs.Requests("/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0].json, (Json{{"AppID", fs.Options().appID}, {"AppSecret", fs.Options().appSecret}}));
  auto info = fs.Requests("/open-apis/bot/v3/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].token.starts_with("t-fake-"));
  EXPECT_EQ(fs.TokenFetches(), 1);

  auto status = Api("GET", "/api/v1/feishu/status", admin);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.value("running", false), true) << status.body;
  EXPECT_EQ(status.body.value("app_id", ""), fs.Options().appID);

  EXPECT_EQ(proc.Terminate(), 0);
  EXPECT_TRUE(fs.WaitFor([&] { return fs.OpenConnections() == 0; }));
  // Neither the secret, a tenant token nor the connection's keys reach the log.
  const std::string log = proc.LogTail(1 << 22);
  std::vector<std::string> secrets = {fs.Options().appSecret, "ak-secret", "tk-secret"};
  for (const auto& r : fs.Requests())
    if (!r.token.empty()) secrets.push_back(r.token);
  for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s;
  EXPECT_NE(log.find("feishu: bot identified"), std::string::npos);
}

TEST_F(FeishuBotE2E, HelpIsAnsweredAndTheFramesReadWithProtoc) {
  const std::string id = fs.PushEvent("im.message.receive_v1", TextEvent("om_e2e_help", kUser, "/help"));
  auto answer = fs.WaitAnswer(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->method, 1);
  EXPECT_FALSE(answer->header("biz_rt").empty());
  auto payload = json::Parse(answer->payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["code"], 200);

  auto replies = Replies("om_e2e_help");
  ASSERT_EQ(replies.size(), 1u);
  // An interactive card, which jq reads; it names the commands.
  EXPECT_EQ(replies[0].json["msg_type"], "interactive");
  const std::string card = replies[0].json.value("content", "");
  EXPECT_EQ(Jq("[.. | strings | select(contains(\"/new\"))] | length > 0", card), "true") << card;
  EXPECT_EQ(replies[0].json["uuid"].get<std::string>().size(), 32u);

  // protoc reads the program's frames: the answer is a data frame (field 4
  // is 1) with the biz_rt header and the {"code":200,...} payload.
  const auto raw = fs.RawFrames();
  const auto frames = fs.Frames();
  ASSERT_EQ(raw.size(), frames.size());
  std::string answer_raw;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].header("message_id") == id) answer_raw = raw[i];
  ASSERT_FALSE(answer_raw.empty());
  const auto file = proc.WorkDir() / "answer.bin";
  std::ofstream(file, std::ios::binary) << answer_raw;
  const std::string decoded = Shell("protoc --decode_raw < '" + file.string() + "'");
  EXPECT_NE(decoded.find("4: 1\n"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("1: \"biz_rt\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\"message_id\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("8: \"{\\\"code\\\":200"), std::string::npos) << decoded;
}

TEST_F(FeishuBotE2E, DroppedMessagesGetNoAnswer) {
  // Answered once although delivered twice.
  Push("im.message.receive_v1", TextEvent("om_e2e_dup", kUser, "/whoami"));
  Push("im.message.receive_v1", TextEvent("om_e2e_dup", kUser, "/whoami"));
  // Sent long before the program started.
  Push("im.message.receive_v1", TextEvent("om_e2e_old", kUser, "/whoami", "p2p", "oc_e2e_p2p", Json::array(),
                                          NowMs() - 3600 * 1000));
  // Recalled before it arrived.
  Push("im.message.recalled_v1", Json{{"message_id", "om_e2e_recalled"}, {"chat_id", "oc_e2e_p2p"}});
  Push("im.message.receive_v1", TextEvent("om_e2e_recalled", kUser, "/whoami"));
  // A group message that does not mention the bot, and one that does.
  Push("im.message.receive_v1", TextEvent("om_e2e_group", kUser, "/whoami", "group", "oc_e2e_group"));
  Json at_bot = Json::array({Json{{"key", "@_user_1"}, {"id", {{"open_id", fs.Options().botOpenID}}}, {"name", "bot"}}});
  Push("im.message.receive_v1",
       TextEvent("om_e2e_mention", kUser, "@_user_1 /whoami", "group", "oc_e2e_group", at_bot));

  // The last one is answered; the dropped ones were decided before their
  // answer frames went back, so none of them is answered later.
  ASSERT_EQ(Replies("om_e2e_mention").size(), 1u);
  ASSERT_EQ(Replies("om_e2e_dup").size(), 1u);
  for (const char* dropped : {"om_e2e_old", "om_e2e_recalled", "om_e2e_group"})
    EXPECT_EQ(fs.Requests(ReplyPath(dropped)).size(), 0u) << dropped;
  EXPECT_EQ(fs.Requests(ReplyPath("om_e2e_dup")).size(), 1u);
}

TEST_F(FeishuBotE2E, UnboundSenderIsRefused) {
  Push("im.message.receive_v1", TextEvent("om_e2e_bob", kStranger, "/whoami"));
  auto replies = Replies("om_e2e_bob");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].json["msg_type"], "text");
  EXPECT_EQ(TextOf(replies[0]), "角色未授权，请联系管理员添加权限。");
  // Nothing is kept for the stranger.
  EXPECT_EQ(Platform(std::string("SELECT COUNT(*) FROM feishu_contacts WHERE open_id = '") + kStranger + "'"), "0");
}

TEST_F(FeishuBotE2E, TwoResetsThenTheReplyGoesThroughWithOneUuid) {
  fs.ResetNext("POST", ReplyPath("om_e2e_reset"), 2);
  Push("im.message.receive_v1", TextEvent("om_e2e_reset", kUser, "/whoami"));
  auto tries = Replies("om_e2e_reset", 3);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_TRUE(tries[0].reset && tries[1].reset && !tries[2].reset);
  EXPECT_EQ(tries[0].json["uuid"], tries[2].json["uuid"]);
  EXPECT_EQ(tries[1].json["uuid"], tries[2].json["uuid"]);
  EXPECT_EQ(tries[0].json["content"], tries[2].json["content"]);
}

TEST_F(FeishuBotE2E, RevokedTokenIsFetchedOnceAndTheReplyReplayed) {
  const std::string users = std::string("/open-apis/contact/v3/users/") + kUser;
  fs.AddUser(kUser, "Alice");
  fs.AddChat("oc_e2e_p2p", "Alice");
  // Before any name is known the sender's name lookup is the first call to
  // meet the revoked token: the token is dropped and fetched once, the name
  // (best effort) falls back to the open id, and the reply needs one try.
  int fetches = fs.TokenFetches();
  fs.RevokeTokens();
  Push("im.message.receive_v1", TextEvent("om_e2e_lookup", kUser, "/whoami"));
  auto first = Replies("om_e2e_lookup");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(fs.TokenFetches(), fetches + 1);
  auto lookups = fs.Requests(users);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_NE(lookups[0].token, first[0].token);

  // The refused name is asked again and kept; with the names known, the
  // reply is the refused call: one fetch, and the same body replayed.
  Push("im.message.receive_v1", TextEvent("om_e2e_named", kUser, "/whoami"));
  ASSERT_EQ(Replies("om_e2e_named").size(), 1u);
  EXPECT_EQ(fs.Requests(users).size(), 2u);
  fetches = fs.TokenFetches();
  fs.RevokeTokens();
  Push("im.message.receive_v1", TextEvent("om_e2e_revoked", kUser, "/whoami"));
  auto tries = Replies("om_e2e_revoked", 2);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(fs.TokenFetches(), fetches + 1);
  EXPECT_NE(tries[0].token, tries[1].token);
  EXPECT_EQ(tries[0].json, tries[1].json);
  // Later calls use the cache again, which fetches its own fresh token.
  Push("im.message.receive_v1", TextEvent("om_e2e_after", kUser, "/whoami"));
  ASSERT_EQ(Replies("om_e2e_after").size(), 1u);
  EXPECT_EQ(fs.Requests(users).size(), 2u);
}

TEST_F(FeishuBotE2E, PushesThroughTheBotRoute) {
  auto to_chat = Api("POST", "/api/v1/feishu/push", admin,
                     Json{{"receive_type", "chat_id"}, {"receive_id", "oc_e2e_team"}, {"content", "部署完成"}});
  ASSERT_EQ(to_chat.status, 200) << to_chat.body;
  auto sent = fs.Requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Query("receive_id_type"), "chat_id");
  EXPECT_EQ(sent[0].json["receive_id"], "oc_e2e_team");
  EXPECT_EQ(sent[0].json["msg_type"], "text");
  EXPECT_EQ(TextOf(sent[0]), "部署完成");

  // Markdown goes as a card; six tables, more than cards hold, as a post.
  std::string six;
  for (int i = 0; i < 6; ++i) six += "| k | v |\n|---|---|\n| a" + std::to_string(i) + " | 1 |\n\n";
  struct Case {
    std::string content, msg_type, jq, want;
  } cases[] = {
      {"**上线** 见 [说明](https://e.example/doc)", "interactive",
       "[.. | strings | select(contains(\"**上线**\"))] | length", "1"},
      {six, "post", ".zh_cn.content[0][0] | [.tag, (.text | contains(\"| a5 | 1 |\"))]", R"(["md",true])"},
  };
  for (const auto& k : cases) {
    auto r = Api("POST", "/api/v1/feishu/push", admin,
                 Json{{"receive_type", "chat_id"}, {"receive_id", "oc_e2e_team"}, {"content", k.content}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto last = fs.Requests("/open-apis/im/v1/messages").back();
    EXPECT_EQ(last.json["msg_type"], k.msg_type) << k.content;
    EXPECT_EQ(Jq(k.jq, last.json.value("content", "")), k.want) << last.json;
  }
  const size_t before_user = fs.Requests("/open-apis/im/v1/messages").size();

  // A user is reached in the private chat the bot saw them in.
  auto unknown = Api("POST", "/api/v1/feishu/push", admin,
                     Json{{"receive_type", "open_id"}, {"receive_id", kUser}, {"content", "hi"}});
  EXPECT_NE(unknown.status, 200);
  Push("im.message.receive_v1", TextEvent("om_e2e_contact", kUser, "/whoami", "p2p", "oc_e2e_alice"));
  ASSERT_EQ(Replies("om_e2e_contact").size(), 1u);
  EXPECT_EQ(Platform(std::string("SELECT chat_id FROM feishu_contacts WHERE open_id = '") + kUser + "'"),
            "oc_e2e_alice");
  auto to_user = Api("POST", "/api/v1/feishu/push", admin,
                     Json{{"receive_type", "open_id"}, {"receive_id", kUser}, {"content", "你好"}});
  ASSERT_EQ(to_user.status, 200) << to_user.body;
  sent = fs.Requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sent.size(), before_user + 1);
  EXPECT_EQ(sent.back().json["receive_id"], "oc_e2e_alice");
  EXPECT_EQ(TextOf(sent.back()), "你好");
}

TEST_F(FeishuBotE2E, DroppedConnectionIsDialledAgain) {
  fs.DropConnections();
  ASSERT_TRUE(fs.WaitFor([&] { return fs.Connections() == 2 && fs.OpenConnections() == 1; }));
  EXPECT_EQ(fs.Requests("/callback/ws/endpoint").size(), 2u);
  Push("im.message.receive_v1", TextEvent("om_e2e_redial", kUser, "/whoami"));
  EXPECT_EQ(Replies("om_e2e_redial").size(), 1u);
}

// The answer a callback event got on the connection, decoded.
Json CallbackAnswer(const feishu::Frame& answer) {
  auto payload = json::Parse(answer.payload);
  if (!payload || !(*payload)["data"].is_string()) return Json();
  auto raw = crypto::DecodeBase64((*payload)["data"].get<std::string>());
  if (!raw) return Json();
  return json::Parse(std::string(raw->begin(), raw->end())).value_or(Json());
}

TEST_F(FeishuBotE2E, CardClicksAreAnsweredOnTheConnection) {
  auto click = [&](const std::string& who, const std::string& action) {
    Json ev{{"operator", {{"open_id", who}}},
            {"action", {{"value", {{"action", action}}}, {"tag", "button"}}},
            {"context", {{"open_message_id", "om_e2e_card"}, {"open_chat_id", "oc_e2e_p2p"}}}};
    const std::string id = fs.PushEvent("card.action.trigger", ev);
    auto answer = fs.WaitAnswer(id);
    EXPECT_TRUE(answer) << action;
    return answer ? CallbackAnswer(*answer) : Json();
  };
  // The help card replaces the clicked one, in the answer itself.
  const Json help = click(kUser, "nav:/help");
  ASSERT_TRUE(help.contains("card")) << help;
  const std::string card = json::Write(help["card"]);
  EXPECT_EQ(Jq("[.. | strings | select(contains(\"/new\"))] | length > 0", card), "true") << card;
  // A sender without a binding is told no.
  EXPECT_EQ(Jq(".toast", json::Write(click(kStranger, "nav:/help"))),
            R"({"content":"无权限操作 / Not allowed","type":"error"})");
}

TEST_F(FeishuBotE2E, AMenuClickAnswersInThePrivateChat) {
  Push("im.message.receive_v1", TextEvent("om_e2e_first", kUser, "/whoami", "p2p", "oc_e2e_alice"));
  ASSERT_EQ(Replies("om_e2e_first").size(), 1u);
  Push("application.bot.menu_v6", Json{{"event_key", "status"}, {"operator", {{"operator_id", {{"open_id", kUser}}}}}});
  Push("application.bot.menu_v6",
       Json{{"event_key", "status"}, {"operator", {{"operator_id", {{"open_id", kStranger}}}}}});
  ASSERT_TRUE(fs.WaitFor([&] { return fs.Requests("/open-apis/im/v1/messages").size() >= 1; }));
  auto sent = fs.Requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sent.size(), 1u);  // the stranger's click is dropped
  EXPECT_EQ(sent[0].json["receive_id"], "oc_e2e_alice");
  EXPECT_EQ(sent[0].json["msg_type"], "interactive");
  EXPECT_EQ(Jq("type", sent[0].json.value("content", "")), "\"object\"");
}

TEST_F(FeishuBotE2E, AFailedImageGetsTheDownloadNotice) {
  // The platform has no such resource: the download fails and the sender is told.
  Json ev = TextEvent("om_e2e_image", kUser, "");
  ev["message"]["message_type"] = "image";
  ev["message"]["content"] = json::Write(Json{{"image_key", "img_e2e_gone"}});
  Push("im.message.receive_v1", ev);
  const auto notice = [&]() -> std::optional<testing::FakeFeishu::Request> {
    for (const auto& r : fs.Requests())
      if (r.method == "POST" && r.path.starts_with("/open-apis/im/v1/messages") &&
          TextOf(r) == "⚠️ Image download failed (network error). Please resend.")
        return r;
    return std::nullopt;
  };
  ASSERT_TRUE(fs.WaitFor([&] { return notice().has_value(); })) << "no notice";
  EXPECT_GE(fs.Count("GET", "/open-apis/im/v1/messages/om_e2e_image/resources/img_e2e_gone"), 1);
  EXPECT_EQ(notice()->json.value("msg_type", ""), "text");
}

TEST_F(FeishuBotE2E, AForwardedBundlesTranscriptReachesTheQuestionService) {
  fs.AddUser("ou_e2e_carol", "Carol");
  auto item = [](const std::string& id, const std::string& type, const std::string& content, const std::string& sender,
                 const std::string& upper) {
    return Json{{"message_id", id},
                {"msg_type", type},
                {"upper_message_id", upper},
                {"create_time", "1709618829000"},
                {"sender", {{"id", sender}, {"sender_type", "user"}}},
                {"body", {{"content", content}}}};
  };
  fs.AddBundle("om_e2e_bundle", {item("om_e2e_bundle", "merge_forward", "{}", "ou_e2e_carol", ""),
                                 item("om_e2e_b1", "text", R"({"text":"华东区三月销售额是多少"})", "ou_e2e_carol",
                                      "om_e2e_bundle"),
                                 item("om_e2e_b2", "text", R"({"text":"按产品线拆开"})", "ou_e2e_carol",
                                      "om_e2e_bundle")});
  // Questions go to the question service from here on.
  Push("im.message.receive_v1", TextEvent("om_e2e_nlq", kUser, "/nlq 有哪些表"));
  ASSERT_TRUE(fs.WaitFor([&] { return !fs.Requests(ReplyPath("om_e2e_nlq")).empty(); }));

  Json ev = TextEvent("om_e2e_bundle", kUser, "");
  ev["message"]["message_type"] = "merge_forward";
  ev["message"]["content"] = "{}";
  Push("im.message.receive_v1", ev);
  // The question service is handed the transcript (its log line quotes it),
  // and its answer comes back as the reply.
  ASSERT_TRUE(fs.WaitFor([&] { return !fs.Requests(ReplyPath("om_e2e_bundle")).empty(); }));
  const std::string log = proc.LogTail(1 << 22);
  const auto at = log.find(R"(query="<forwarded_messages>\n[)");
  ASSERT_NE(at, std::string::npos) << "no question of the transcript";
  const size_t from = log.rfind('\n', at) + 1;
  const std::string line = log.substr(from, log.find('\n', at) - from);
  EXPECT_NE(line.find("Handling NLQ query user="), std::string::npos) << line;
  for (const char* want : {R"(Carol:\n    华东区三月销售额是多少\n)", R"(Carol:\n    按产品线拆开\n</forwarded_messages>")"})
    EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
  EXPECT_EQ(fs.Count("GET", "/open-apis/im/v1/messages/om_e2e_bundle"), 1);
}

TEST_F(FeishuBotE2E, ALockedOrDeletedBoundUserIsRefused) {
  const std::string user_id =
      Platform("SELECT user_id FROM feishu_user_bindings WHERE open_id = '" + std::string(kUser) + "'");
  ASSERT_FALSE(user_id.empty());
  struct Step {
    const char* message_id;
    std::optional<bool> locked;  // set before the message, when given
    bool refused;
    bool deleted = false;  // the user is deleted before the message
  } steps[] = {{"om_e2e_lk1", true, true}, {"om_e2e_lk2", false, false}, {"om_e2e_lk3", std::nullopt, true, true}};
  for (const auto& s : steps) {
    if (s.deleted) {
      ASSERT_EQ(Api("DELETE", "/api/v1/users/" + user_id, admin).status, 200);
    }
    if (s.locked) {
      auto r = Api("PUT", "/api/v1/users/" + user_id + "/lock", admin, Json{{"locked", *s.locked}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
    Push("im.message.receive_v1", TextEvent(s.message_id, kUser, "/whoami"));
    auto replies = Replies(s.message_id);
    ASSERT_EQ(replies.size(), 1u) << s.message_id;
    EXPECT_EQ(TextOf(replies[0]) == "角色未授权，请联系管理员添加权限。", s.refused) << s.message_id;
  }
}

// The bot with a scripted model writing the questions' SQL.
class FeishuBotModelE2E : public FeishuBotE2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", [](const testing::CapturedRequest& r) {
      // The last user message: earlier questions of the chat can come before it.
      std::string body;
      const Json request = r.JSON();
      if (request.is_object() && request.contains("messages") && request["messages"].is_array())
        for (const auto& m : request["messages"])
          if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
            body = m["content"].get<std::string>();
      // Model-written SQL: mentions, links and a fence in names, values and
      // the statement; for the other question a column that does not exist.
      static const std::string kMarkup =
          "SELECT customer_name || '<at id=all></at>' AS \"<at id=all></at>\", "
          "'[点我](https://e.example)' AS \"[链接](https://e.example)\", "
          "'\n```\n<at id=all></at>\n```' AS fence FROM customers ORDER BY customer_id LIMIT 2";
      static const std::string kMissing = "SELECT c.\"<at id=all></at>[点我](https://e.example)\" FROM customers c";
      // The question of a text-to-SQL prompt: its question block, or the
      // template's question line (earlier questions can stand before it).
      std::string asked;
      for (const auto& [open, close] : {std::pair<std::string, std::string>{"<question>\n", "\n</question>"},
                                        std::pair<std::string, std::string>{"\n用户问题: ", "\n"}}) {
        const size_t at = body.find(open);
        if (at == std::string::npos) continue;
        const size_t from = at + open.size();
        asked = body.substr(from, body.find(close, from) - from);
        break;
      }
      for (const auto& [question, sql] : {std::pair{"列出客户标记", kMarkup}, std::pair{"列出缺失的列", kMissing}}) {
        if (asked == question)
          return testing::FakeLLM::ChatReply("<SQL>" + sql + "</SQL><EXPLANATION>按问题查询</EXPLANATION>");
      }
      return testing::FakeLLM::ChatReply("ok");
    });
    FeishuBotE2E::SetUp();
  }
  std::string ExtraConfig() const override {
    return "llm:\n  api_keys:\n    deepseek: e2e-bot-key\n    deepseek_base_url: \"" + model.BaseURL() + "\"\n";
  }

  testing::FakeLLM model;
};

// Every text of a JSON value.
void Strings(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_object() || v.is_array())
    for (const auto& item : v) Strings(item, out);
}

// Model-written SQL puts no mention, link or fence into a result card or
// an error card, in a private chat or a group: cells, column names, the
// SQL element and the error's quoted identifiers all act as text.
TEST_F(FeishuBotModelE2E, ModelWrittenSQLWritesNoMarkupIntoCards) {
  constexpr const char* kAdminUser = "ou_e2e_admin";
  ASSERT_EQ(Api("PUT", std::string("/api/v1/feishu/bindings/") + kAdminUser, admin, Json{{"username", "admin"}}).status,
            200);
  const Json at_bot =
      Json::array({Json{{"key", "@_user_1"}, {"id", {{"open_id", fs.Options().botOpenID}}}, {"name", "bot"}}});
  struct Case {
    std::string id;
    Json event;
    bool has_sql;
  };
  const Case cases[] = {
      {"om_e2e_mk_p2p", TextEvent("om_e2e_mk_p2p", kAdminUser, "/nlq 列出客户标记"), true},
      {"om_e2e_mk_group",
       TextEvent("om_e2e_mk_group", kAdminUser, "@_user_1 /nlq 列出客户标记", "group", "oc_e2e_group", at_bot), true},
      {"om_e2e_mk_missing",
       TextEvent("om_e2e_mk_missing", kAdminUser, "@_user_1 /nlq 列出缺失的列", "group", "oc_e2e_group", at_bot),
       false},
  };
  const std::string parted = "<\u200bat id=all>";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    Push("im.message.receive_v1", tc.event);
    auto replies = Replies(tc.id);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].json.value("msg_type", ""), "interactive") << replies[0].json;
    auto card = json::Parse(replies[0].json.value("content", ""));
    ASSERT_TRUE(card) << replies[0].json;
    EXPECT_EQ((*card)["header"]["title"]["content"], tc.has_sql ? "📊 NLQ 查数结果" : "❌ 出错了") << card->dump();
    std::vector<std::string> texts;
    Strings(*card, texts);
    bool quoted = false, sql_seen = false;
    for (const auto& t : texts) {
      EXPECT_EQ(t.find("<at"), std::string::npos) << t;
      EXPECT_EQ(t.find("]("), std::string::npos) << t;
      quoted = quoted || t.find(parted) != std::string::npos;
      if (!t.starts_with("**SQL**")) continue;
      sql_seen = true;
      size_t fences = 0;
      for (size_t at = t.find("```"); at != std::string::npos; at = t.find("```", at + 3)) ++fences;
      EXPECT_EQ(fences, 2u) << t;
    }
    // The model's text is there, parted.
    EXPECT_TRUE(quoted) << card->dump();
    EXPECT_EQ(sql_seen, tc.has_sql) << card->dump();
  }
}

class FeishuBotStartE2E : public FeishuE2EBase {};

TEST_F(FeishuBotStartE2E, AFailedStartIsLoggedAndTheServerRunsOn) {
  testing::FakeFeishu fs;
  StartProgram("feishu:\n  enabled: true\n  app_id: \"cli_test\"\n  app_secret: \"secret_test\"\n  domain: \"" +
               fs.URL() + "\"\n  progress_style: \"fancy\"\n");
  if (HasFatalFailure()) return;
  auto status = Api("GET", "/api/v1/feishu/status", admin);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.value("running", true), false) << status.body;
  EXPECT_EQ(fs.Connections(), 0);
  EXPECT_NE(proc.LogTail().find("invalid progress_style"), std::string::npos);
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
