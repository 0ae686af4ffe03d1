#include "platform/task/routes.h"

#include <gtest/gtest.h>

#include "platform/auth/user_state.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/util/uuid.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::task {
namespace {

// Stands in for the authentication middleware: the admitted caller comes
// from test headers; X-Claims sets only the request's roles value, as a
// middleware that trusted the token's claims would.
void FakeAuth(http::Context& c) {
  if (auto claims = c.Header("X-Claims"); !claims.empty()) c.Set(std::string(ctx::kRoles), text::Split(claims, ","));
  auto user = c.Header("X-User");
  auto roles = c.Header("X-Roles");
  if (!user.empty()) c.Set(std::string(ctx::kUserID), user);
  if (!user.empty() || !roles.empty()) {
    auth::Caller caller;
    caller.UserID = caller.Username = user;
    caller.Roles = text::Split(roles, ",");
    for (const auto& r : caller.Roles) caller.Admin = caller.Admin || r == "admin";
    c.Set(std::string(auth::kCallerKey), std::make_shared<const auth::Caller>(std::move(caller)));
  }
  c.Next();
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    manager = NewManager(db(), "caldrin", log::Logger(std::make_shared<log::MemorySink>()), 1);
    RegisterRoutes(router.Group("/api", {FakeAuth}), manager);
    server.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    if (server) (void)server->Stop();
    manager.reset();
  }

  const db::Database& db() const { return tdb_->db(); }

  // A queued row the manager has not been asked to run.
  Task Stored(std::string created_by, std::string status = "queued", std::string payload = "",
              std::string product = "caldrin") {
    Task t;
    t.ID = util::NewUUID();
    t.Type = "job";
    t.Status = std::move(status);
    t.Payload = std::move(payload);
    t.CreatedBy = std::move(created_by);
    t.Product = std::move(product);
    t.CreatedAt = t.UpdatedAt = text::Now() + std::chrono::milliseconds(stored_++);
    EXPECT_TRUE(db::Insert(c, db(), t));
    return t;
  }

  struct Answer {
    int status = 0;
    std::string body;
    Json json;
  };
  Answer Call(const std::string& method, const std::string& path, const std::string& user,
              const std::string& roles = "", const std::string& claims = "") {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api" + path;
    if (!user.empty()) req.headers.push_back({"X-User", user});
    if (!roles.empty()) req.headers.push_back({"X-Roles", roles});
    if (!claims.empty()) req.headers.push_back({"X-Claims", claims});
    auto res = client.Do(c, req);
    EXPECT_TRUE(res) << (res ? "" : res.error()->Error());
    if (!res) return {};
    Answer a{res->status, res->body, nullptr};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }
  size_t Count(const Answer& a) { return a.json.contains("data") ? a.json["data"].size() : 0; }

  ctx::Context c = ctx::Background();
  std::shared_ptr<Manager> manager;
  http::Router router;
  std::optional<http::Server> server;
  http::Client client;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
  int stored_ = 0;
};

TEST_F(RoutesTest, ListAnswersAnEmptyArray) {
  auto a = Call("GET", "/tasks", "u-1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"code":0,"data":[]})");
}

TEST_F(RoutesTest, UsersSeeAndCancelTheirOwnTasksAdministratorsAll) {
  Task mine = Stored("u-1");
  Task mine_too = Stored("u-1", "success");
  Task theirs = Stored("u-2");
  Stored("u-1", "queued", "", "ostrel");  // another product's row

  struct ListCase {
    std::string user, roles;
    size_t want;
  } lists[] = {{"u-1", "", 2}, {"u-2", "viewer", 1}, {"u-3", "", 0}, {"root", "viewer,admin", 3}};
  for (const auto& l : lists) {
    auto a = Call("GET", "/tasks", l.user, l.roles);
    EXPECT_EQ(a.status, 200) << l.user;
    EXPECT_EQ(Count(a), l.want) << l.user;
  }
  auto newest = Call("GET", "/tasks", "root", "admin");
  EXPECT_EQ(newest.json["data"][0]["id"], theirs.ID);

  // Another user's task is not found, for reading and for cancelling.
  auto read = Call("GET", "/tasks/" + mine.ID, "u-2");
  EXPECT_EQ(read.status, 404);
  EXPECT_EQ(read.body, R"({"code":"NOT_FOUND","error":"任务不存在: )" + mine.ID + R"("})");
  auto cancel = Call("POST", "/tasks/" + mine.ID + "/cancel", "u-2");
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(vantri::testing::Must(manager->Get(c, mine.ID)).Status, "queued");

  auto own = Call("GET", "/tasks/" + mine.ID, "u-1");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.json["code"], 0);
  EXPECT_EQ(own.json["data"]["id"], mine.ID);
  auto admin = Call("GET", "/tasks/" + theirs.ID, "root", "admin");
  EXPECT_EQ(admin.status, 200);

  auto cancelled = Call("POST", "/tasks/" + mine.ID + "/cancel", "u-1");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"code":0,"data":{"cancelled":true,"task_id":")" + mine.ID + R"("}})");
  EXPECT_EQ(vantri::testing::Must(manager->Get(c, mine.ID)).Status, "cancelled");
  auto by_admin = Call("POST", "/tasks/" + theirs.ID + "/cancel", "root", "admin");
  EXPECT_EQ(by_admin.status, 200);

  auto finished = Call("POST", "/tasks/" + mine_too.ID + "/cancel", "u-1");
  EXPECT_EQ(finished.status, 400);
  EXPECT_EQ(finished.body, R"({"code":"INVALID_REQUEST","error":"任务已结束（success），无法取消"})");

  // Without a user there is nothing to show.
  auto anonymous = Call("GET", "/tasks", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json["code"], "AUTH_ERROR");

  // The request's roles value (a token's claims) makes no administrator,
  // and without an admitted caller it admits nobody.
  auto claimed = Call("GET", "/tasks", "u-2", "viewer", "admin");
  EXPECT_EQ(Count(claimed), 1u);
  EXPECT_EQ(Call("GET", "/tasks/" + mine.ID, "u-2", "", "admin").status, 404);
  EXPECT_EQ(Call("GET", "/tasks", "", "", "admin").status, 401);
}

TEST_F(RoutesTest, ListQueryParameters) {
  std::vector<Task> rows(1005);
  const Time base = text::Now();
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].ID = "t-" + std::to_string(i);
    rows[i].Type = "job";
    rows[i].Status = i < 5 ? "failed" : "queued";
    rows[i].CreatedBy = "u-1";
    rows[i].Product = "caldrin";
    rows[i].CreatedAt = rows[i].UpdatedAt = base + std::chrono::seconds(i);
  }
  ASSERT_TRUE(db::InsertMany(c, db(), rows));
  struct Case {
    std::string query;
    size_t want;
    std::string first_id;
  } cases[] = {
      {"", 50, "t-1004"},
      {"?limit=abc", 50, "t-1004"},
      {"?limit=", 50, "t-1004"},
      {"?limit=5000", 1000, "t-1004"},
      {"?limit=3&offset=-3", 3, "t-1004"},
      {"?limit=2&offset=2", 2, "t-1002"},
      {"?limit=%2B2&offset=x", 2, "t-1004"},
      {"?limit=%2B-2", 50, "t-1004"},  // a sign after the sign: no integer
      {"?status=failed", 5, "t-4"},
      {"?status=", 50, "t-1004"},
      {"?status=running", 0, ""},
  };
  for (const auto& cs : cases) {
    auto a = Call("GET", "/tasks" + cs.query, "u-1");
    ASSERT_EQ(a.status, 200) << cs.query;
    ASSERT_EQ(Count(a), cs.want) << cs.query;
    if (cs.want > 0) {
      EXPECT_EQ(a.json["data"][0]["id"], cs.first_id) << cs.query;
    }
  }
}

TEST_F(RoutesTest, TaskResponseEmbedsStoredJson) {
  Task bare = Stored("u-1");
  Task odd = Stored("u-1", "queued", "plain text");
  Task json = Stored("u-1", "queued", R"({"k":[1,"<b>"]})");
  auto a = Call("GET", "/tasks/" + bare.ID, "u-1");
  ASSERT_EQ(a.status, 200);
  const Json& d = a.json["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "payload", "status", "progress", "message", "result",
                                            "error", "created_by", "created_at", "updated_at", "started_at",
                                            "finished_at"}));
  EXPECT_TRUE(d["payload"].is_null());
  EXPECT_TRUE(d["result"].is_null());
  EXPECT_TRUE(d["started_at"].is_null());
  EXPECT_EQ(d["created_at"], text::FormatRFC3339(bare.CreatedAt));
  EXPECT_EQ(Call("GET", "/tasks/" + odd.ID, "u-1").json["data"]["payload"], "plain text");
  auto embedded = Call("GET", "/tasks/" + json.ID, "u-1");
  EXPECT_NE(embedded.body.find(R"("payload":{"k":[1,"\u003cb\u003e"]})"), std::string::npos) << embedded.body;
}

}  // namespace
}  // namespace vantri::task
