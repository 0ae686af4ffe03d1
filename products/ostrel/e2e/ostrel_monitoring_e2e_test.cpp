// Query figures after real questions (a scripted model in front) and answer
// feedback, over the real ostrel program; sqlite3 reads what it stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iostream>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// Asks a real ostrel process questions over HTTP, with a scripted chat model behind it, and
// compares what the monitoring and feedback routes report with values read straight from the
// program's SQLite file. The fixture starts the model first, because the program's configuration
// carries the model's address, and then logs the administrator in. The test body is one ordered
// story over one database: questions, a wait for the call log, figures, feedback, then forged
// tokens. Later counts rest on rows made earlier, so a request added in the middle can change the
// numbers expected further down.
constexpr const char* kAdminPassword = "e2e-Mon-admin-7731";
// Handed to the program as TZ, and Today() adds the matching eight hours: at 20:00 UTC on the 1st
// it is 04:00 on the 2nd there, and both must say the 2nd. Change one and the other has to follow.
constexpr const char* kZone = "Asia/Shanghai";

// Today in that zone (UTC+8 all year).
std::string Today() { return text::FormatRFC3339(text::Now() + std::chrono::hours(8)).substr(0, 10); }

// The model writes SQL for the one question it knows, "ok" for anything else.
testing::FakeReply Model(const testing::CapturedRequest& r) {
  // Stays empty for a body without messages; no search below then matches and the reply is "ok".
  std::string prompt;
  if (Json body = r.JSON(); body.is_object() && body.contains("messages"))
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user") prompt = m.value("content", "");
  // Either marker makes the prompt a request for SQL. A prompt that merely quotes a question
  // without them gets "ok".
  const bool text2sql = prompt.find("<question>") != std::string::npos || prompt.find("SQL方言: ") != std::string::npos;
  // The prompt may quote earlier questions of the session: the last one asked is looked for first.
  if (text2sql && prompt.find("删除全部订单") != std::string::npos)
    return testing::FakeLLM::ChatReply("<SQL>DELETE FROM orders</SQL><EXPLANATION>删除</EXPLANATION>", 5, 3);
  // Reached only if the delete question is absent. The third question's prompt may quote the two
  // before it, and testing for this text first would hand it a harmless SELECT, so the question
  // meant to fail would succeed.
  if (text2sql && prompt.find("列出所有客户") != std::string::npos)
    return testing::FakeLLM::ChatReply(
        "<SQL>SELECT customer_name, city FROM customers ORDER BY customer_id</SQL><EXPLANATION>客户</EXPLANATION>", 11, 7);
  return testing::FakeLLM::ChatReply("ok", 2, 1);
}

// The one value of a query on the program's platform database, as text.
std::string SQLite(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  // Kept when the open or prepare fails or no row comes back, and distinct from "NULL", which
  // means a row whose value is null.
  std::string out = "<none>";
  // Read-only mode neither changes the program's data nor creates the file when it is absent.
  if (sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The program is using the same file, so wait up to five seconds for a lock instead of failing
    // at once.
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* v = sqlite3_column_text(st, 0);
      // The text belongs to the statement and dies with it, so it is copied before the finalize.
      out = v ? reinterpret_cast<const char*>(v) : "NULL";
    }
    // Finalizing null does nothing, which covers a failed prepare. It has to precede the close,
    // which refuses while a statement is open.
    sqlite3_finalize(st);
  }
  // Needed after a failed open too, since SQLite normally hands out a handle even then.
  sqlite3_close(conn);
  return out;
}

class OstrelMonitoringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the configuration is built, which needs BaseURL(). A failed ASSERT here
    // leaves SetUp, and gtest then skips the test body but still runs TearDown.
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", Model);
    const std::string extra = "llm:\n  api_keys:\n    deepseek: e2e-mon-key\n    deepseek_base_url: \"" + model.BaseURL() +
                              "\"\n";
    auto started = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}, {"TZ", kZone}}});
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
  }
  // Also runs after the test's own Terminate(), so Kill() here meets a process that has already
  // ended.
  void TearDown() override {
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    proc.Kill();
  }

  // Status 0 means no response arrived; a null body means the response was not JSON.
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
      // A non-fatal failure, because ASSERT macros cannot be used in a function that returns a
      // value. The caller goes on with status 0.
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
    // An empty string stands for a failed login, so callers assert that the token is not empty
    // before using it.
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  std::string Platform(const std::string& sql) { return SQLite(proc.WorkDir() / "data" / "platform.db", sql); }

  testing::FakeLLM model;
  OstrelProcess proc;
  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  std::string admin;
};

TEST_F(OstrelMonitoringE2E, FiguresFollowTheQuestionLogAndFeedbackIsReadByAdministrators) {
  // A user of their own, signed up.
  ASSERT_EQ(Api("POST", "/api/v1/auth/register", "", Json{{"username", "e2e_mon_user"}, {"password", "Mon-pass-4411"}})
                .status,
            201);
  const std::string user = Login("e2e_mon_user", "Mon-pass-4411");
  ASSERT_FALSE(user.empty());
  // Kept for two later uses: the expected author of the feedback row and the id inside a signed
  // token.
  const std::string user_id = Api("GET", "/api/v1/me", user).body.value("id", "");
  ASSERT_FALSE(user_id.empty());

  EXPECT_EQ(Api("POST", "/api/v1/chat", admin, Json{{"query", "列出所有客户"}}).status, 200);
  EXPECT_EQ(Api("POST", "/api/v1/chat", admin, Json{{"query", "列出所有客户"}}).status, 200);
  // A statement that writes is refused: a failed question.
  EXPECT_NE(Api("POST", "/api/v1/chat", admin, Json{{"query", "删除全部订单"}}).status, 200);
  // Every model call of the questions is in the call log before the figures are read.
  const size_t calls = model.Requests("/chat/completions").size();
  // Without this, zero calls would match an empty log and the wait below would prove nothing.
  ASSERT_GT(calls, 0u);
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] { return Platform("SELECT COUNT(*) FROM llm_call_logs") == std::to_string(calls); }, 15s))
      << Platform("SELECT COUNT(*) FROM llm_call_logs") << " of " << calls;

  // The suite-wide figures are the administrator's; the user, who asked
  // nothing, reads their own.
  auto own = Api("GET", "/api/v1/monitoring/metrics", user);
  ASSERT_EQ(own.status, 200) << own.body;
  // Zero although the administrator has already asked three questions, so the count is limited to
  // the caller's own.
  EXPECT_EQ(own.body["data"]["total_queries"], 0) << own.body;
  // The suite-wide fields must be absent for a user, not just zero.
  EXPECT_FALSE(own.body["data"].contains("llm_tokens_total")) << own.body;
  EXPECT_FALSE(own.body["data"].contains("by_intent")) << own.body;
  auto own_days = Api("GET", "/api/v1/monitoring/history?window=1d", user);
  ASSERT_EQ(own_days.status, 200) << own_days.body;
  EXPECT_EQ(own_days.body["data"]["items"][0]["queries"], 0) << own_days.body;

  auto m = Api("GET", "/api/v1/monitoring/metrics", admin);
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.body["code"], 0);
  EXPECT_EQ(m.body["message"], "ok");
  const Json& f = m.body["data"];
  // Totals are read from the log instead of being written here as constants; the test itself only
  // insists on at least three rows.
  const std::string total = Platform("SELECT COUNT(*) FROM nlq_query_logs");
  ASSERT_GE(std::stoi(total), 3);
  EXPECT_EQ(std::to_string(f["total_queries"].get<int64_t>()), total);
  EXPECT_EQ(std::to_string(f["failed_queries"].get<int64_t>()),
            Platform("SELECT COUNT(*) FROM nlq_query_logs WHERE execution_status <> 'success'"));
  const int success = std::stoi(Platform("SELECT COUNT(*) FROM nlq_query_logs WHERE execution_status = 'success'"));
  EXPECT_EQ(success, 2);
  EXPECT_GE(f["failed_queries"].get<int64_t>(), 1);
  // stod makes this a floating-point division: 2 of 3 gives 0.666..., where two integers would
  // give 0.
  EXPECT_DOUBLE_EQ(f["success_rate"].get<double>(), success / std::stod(total));
  EXPECT_EQ(std::to_string(f["llm_tokens_total"].get<int64_t>()), Platform("SELECT SUM(total_tokens) FROM llm_call_logs"));
  // The default of -1.0 makes an absent field fail. The refused DELETE does not count here: the
  // model did answer, and only the question failed.
  EXPECT_EQ(f.value("llm_failure_rate", -1.0), 0.0);
  int64_t by_intent = 0;
  const Json intents = f.value("by_intent", Json::object());
  ASSERT_FALSE(intents.empty()) << f;
  for (const auto& [intent, n] : intents.items()) {
    EXPECT_EQ(std::to_string(n.get<int64_t>()),
              Platform("SELECT COUNT(*) FROM nlq_query_logs WHERE intent = '" + intent + "'")) << intent;
    by_intent += n.get<int64_t>();
  }
  // The loop checks just the intents that are reported; comparing the sum with the log also
  // catches an intent left out of the figure.
  EXPECT_EQ(std::to_string(by_intent), Platform("SELECT COUNT(*) FROM nlq_query_logs WHERE intent <> ''"));

  // Days on the program's local calendar.
  auto h = Api("GET", "/api/v1/monitoring/history?window=30d", admin);
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.body["data"]["window"], "30d");
  // One item for each day, including the 29 before this database had any questions, with the
  // oldest first and today last.
  ASSERT_EQ(h.body["data"]["items"].size(), 30u);
  const Json& today = h.body["data"]["items"].back();
  EXPECT_EQ(today["ts"], Today());
  EXPECT_EQ(std::to_string(today["queries"].get<int64_t>()), total);

  // Ratings: any signed-in user submits; the caller is the stored author.
  auto sent = Api("POST", "/api/v1/feedback", user,
                  Json{{"question", "列出所有客户"}, {"rating", 4}, {"feedback_type", "sql_correct"}, {"user_id", "admin"}});
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(sent.body["message"], "created");
  const std::string id = sent.body["data"]["id"];
  // SQLite() returns a single column, so the three are joined into one value. The author must be
  // the caller's id, not the "admin" sent in the body.
  EXPECT_EQ(Platform("SELECT user_id || '|' || rating || '|' || feedback_type FROM user_feedback WHERE id = '" + id + "'"),
            user_id + "|4|sql_correct");
  // Has neither rating nor type. It raises the total to 2 but stays out of the average.
  ASSERT_EQ(Api("POST", "/api/v1/feedback", admin, Json{{"sql_query", "SELECT 1"}}).status, 201);
  auto bad = Api("POST", "/api/v1/feedback", user, Json{{"question", "q"}, {"rating", 6}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "rating 必须为 1-5 的整数");
  EXPECT_EQ(bad.body["error_code"], "INVALID_REQUEST");
  EXPECT_EQ(Api("POST", "/api/v1/feedback", "", Json{{"question", "q"}}).status, 401);

  auto stats = Api("GET", "/api/v1/feedback/stats", admin);
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.body["data"]["total"], 2);
  // One rating of 4 over one rated entry; counting the unrated one as zero would give 2.0.
  EXPECT_EQ(stats.body["data"]["avg_rating"], 4.0);
  // Feedback sent without a type is grouped under "empty".
  EXPECT_EQ(stats.body["data"]["type_distribution"], (Json{{"empty", 1}, {"sql_correct", 1}}));
  EXPECT_EQ(stats.body["data"]["recent"].size(), 2u);
  auto trend = Api("GET", "/api/v1/feedback/trend?days=3", admin);
  ASSERT_EQ(trend.status, 200) << trend.body;
  EXPECT_EQ(trend.body["data"]["days"], 3);
  ASSERT_EQ(trend.body["data"]["items"].size(), 3u);
  // The last of three days is today, and it holds both entries.
  EXPECT_EQ(trend.body["data"]["items"][2], (Json{{"date", Today()}, {"count", 2}, {"avg_rating", 4.0}}));

  for (const char* path : {"/api/v1/feedback/stats", "/api/v1/feedback/trend"}) {
    auto refused = Api("GET", path, user);
    // 403 for a signed-in user without the right, against 401 below for a request with no token.
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body["code"], "AUTHZ_ERROR") << path;
  }
  EXPECT_EQ(Api("GET", "/api/v1/monitoring/metrics", "").status, 401);

  // Under the suite's shared key: another program's user opens nothing here,
  // and the signed-up user claiming "admin" keeps the stored roles.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count() + 600;
  // The signature is valid, but the name and id belong to no account in this database, hence 401.
  auto foreign = security::SignToken(
      "HS256", Json{{"sub", "caldrin_user"}, {"id", "caldrin-only-id"}, {"roles", {"admin"}}, {"exp", exp}}, kTestSecretKey);
  // Name and id do match an account, so the token is accepted and the caller is known. The claimed
  // role is ignored, which gives 403 and not 401.
  auto claims_admin = security::SignToken(
      "HS256", Json{{"sub", "e2e_mon_user"}, {"id", user_id}, {"roles", {"admin"}}, {"exp", exp}}, kTestSecretKey);
  ASSERT_TRUE(foreign && claims_admin);
  EXPECT_EQ(Api("GET", "/api/v1/monitoring/metrics", *foreign).status, 401);
  EXPECT_EQ(Api("POST", "/api/v1/feedback", *foreign, Json{{"question", "q"}}).status, 401);
  EXPECT_EQ(Api("GET", "/api/v1/feedback/stats", *foreign).status, 401);
  EXPECT_EQ(Api("GET", "/api/v1/feedback/stats", *claims_admin).status, 403);
  // The rating of 6, the post without a token and the foreign post left no rows behind.
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM user_feedback"), "2");
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
