/*
 * Exercises the audit archive job from its schedule check up to its HTTP routes, with settings
 * kept in a test database and a scheduler that records calls instead of running anything on time.
 * A stored or submitted configuration passes through the job, which registers or unregisters its
 * run; the tests then compare the job's in-memory configuration, the settings table, the recorded
 * calls and the log. The scheduled function is taken out of the fake and called by hand. The route
 * tests build on the same fixture and send real requests to a local server, so there the scheduler
 * is reached through the server.
 */
#include "platform/audit/archive_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/audit/audit_testing.h"
#include "platform/audit/service.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/setting_repository.h"
#include "testing/must.h"

namespace vantri::audit {
namespace {

namespace fs = std::filesystem;

// StartFailures derives its cancelled context from this one and goes on using this one afterwards,
// so the cancellation must stay with the derived context.
const ctx::Context kCtx = ctx::Background();

// Records registrations; a set error fails the next calls.
class FakeScheduler final : public RegisterIface {
 public:
  // The call is recorded before the failure check, so a refused registration still shows up in
  // calls but adds nothing to jobs.
  Status Register(const std::string& name, const std::string& spec, JobFunc fn) override {
    std::lock_guard lock(mu);
    calls.push_back("register " + name + " " + spec);
    if (fail) return Fail(fail);
    // Registering a name again replaces its spec and function, so jobs holds at most one entry per
    // name.
    jobs[name] = {spec, std::move(fn)};
    return {};
  }
  // Removing a name that was not registered succeeds too, since erase ignores a missing key.
  // UpdateConfig relies on this when it switches off a job that was not started.
  Status Unregister(const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("unregister " + name);
    if (fail) return Fail(fail);
    jobs.erase(name);
    return {};
  }

  // Held inside Register and Unregister. The tests read and reset the other members without it, so
  // they must do so only after the call or request under test has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::pair<std::string, JobFunc>> jobs;
  // Null means success. A set error stays in force for later calls until the test resets it.
  Error fail;
};

// Wires a job to real setting and audit services and to the fake scheduler, but does not start it.
// Each test chooses when Start runs and what the table holds by then.
class ArchiveJobTest : public testing::SQLiteAuditTest {
 protected:
  void SetUp() override {
    SQLiteAuditTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // setup would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    AT_ASSERT_OK(db::Migrate<model::Setting>(kCtx, db()));
    settings = repository::NewSettingRepository(db());
    svc = std::make_shared<auditService>(Repo(), logger, 1, testing::kProduct, tmp.string());
    job = std::make_shared<ArchiveJob>();
    job->auditAdmin = svc;
    job->sched = sched;
    job->logger = logger;
    job->settingRepo = settings;
  }

  // Writes through the repository, past the job, so the job's in-memory configuration does not
  // change. This lets a test prepare settings before Start or play another writer after it.
  void Store(const std::string& key, const std::string& value) {
    model::Setting s;
    s.SettingKey = key;
    s.SettingValue = value;
    AT_ASSERT_OK(settings->Save(kCtx, s));
  }

  std::shared_ptr<repository::SettingRepository> settings;
  std::shared_ptr<auditService> svc;
  std::shared_ptr<FakeScheduler> sched = std::make_shared<FakeScheduler>();
  std::shared_ptr<ArchiveJob> job;
};

TEST(ArchiveCron, AcceptsTheSchedulerGrammar) {
  struct Case {
    std::string spec;
    bool ok;
  };
  // Five fields are accepted, six as well (with a leading seconds field), while four and seven are
  // refused. Blanks around the expression are tolerated; minute 61 lies outside 0 to 59.
  const std::vector<Case> cases = {
      {"0 3 * * *", true},  {"0 30 2 * * *", true}, {"@daily", true},      {"@every 1h30m", true},
      {" */5 * * * * ", true}, {"61 * * * *", false}, {"* * * *", false},   {"@bogus", false},
      {"0 0 0 0 0 0 0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(validateArchiveCron(c.spec)), c.ok) << c.spec;
  }
  // A blank expression is an error here, yet normalize turns it into the default schedule. Callers
  // that normalize first therefore never see this error for a blank schedule.
  for (const char* blank : {"", "   "}) {
    auto st = validateArchiveCron(blank);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Error(), "调度表达式不能为空");
  }
  // Negative days become 90 and the schedule is trimmed. In the next check 0 days is kept, because
  // it is a valid value meaning no waiting period.
  EXPECT_EQ(normalize({true, -1, "  @daily "}), (ArchiveConfig{true, 90, "@daily"}));
  EXPECT_EQ(normalize({false, 0, " "}), (ArchiveConfig{false, 0, "0 3 * * *"}));
}

TEST_F(ArchiveJobTest, StartReadsTheStoredSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;
    ArchiveConfig want;
    std::vector<std::string> calls;
    std::string log;
  };
  // Start takes stored values as they are: -5 days and the padded schedule survive, unlike in
  // UpdateConfig. The recorded call joins its parts with one space, so " 0 4 * * * " gives two
  // spaces after the name and one at the end. "T" and "1" read as true, while "yes" does not parse
  // and leaves the default.
  const std::vector<Case> cases = {
      {"defaults", {}, DefaultArchiveConfig, {"register audit:archive 0 3 * * *"}, "审计归档定时任务已注册"},
      {"disabled",
       {{"audit_archive_enabled", "false"}},
       {false, 90, "0 3 * * *"},
       {},
       "审计归档定时任务未启用（跳过调度注册）"},
      {"bad switch keeps the default",
       {{"audit_archive_enabled", "yes"}},
       DefaultArchiveConfig,
       {"register audit:archive 0 3 * * *"},
       "审计归档 enabled 配置解析失败，使用默认"},
      {"bad days",
       {{"audit_archive_enabled", "T"}, {"audit_archive_retention_days", "ten"}},
       DefaultArchiveConfig,
       {"register audit:archive 0 3 * * *"},
       "审计归档 retention_days 配置解析失败，使用默认"},
      {"values as stored",
       {{"audit_archive_enabled", "1"}, {"audit_archive_retention_days", "-5"},
        {"audit_archive_schedule", " 0 4 * * * "}},
       {true, -5, " 0 4 * * * "},
       {"register audit:archive  0 4 * * * "},
       "审计归档定时任务已注册"},
      {"signed days", {{"audit_archive_retention_days", "+7"}}, {true, 7, "0 3 * * *"}, {"register audit:archive 0 3 * * *"},
       "审计归档定时任务已注册"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so settings of the previous case must go first. Deleting a key
    // that is not stored has to succeed as well, as in the first case.
    for (const char* key : {"audit_archive_enabled", "audit_archive_retention_days", "audit_archive_schedule"})
      AT_ASSERT_OK(settings->DeleteByKey(kCtx, key));
    for (const auto& [k, v] : c.stored) Store(k, v);
    sched->calls.clear();
    sink->Clear();
    // A new job per case starts from the defaults; reusing one could let a value of the previous
    // case pass for a fallback.
    ArchiveJob fresh;
    fresh.auditAdmin = svc;
    fresh.sched = sched;
    fresh.logger = logger;
    fresh.settingRepo = settings;
    AT_ASSERT_OK(fresh.Start(kCtx));
    EXPECT_EQ(fresh.Config(), c.want);
    EXPECT_EQ(sched->calls, c.calls);
    EXPECT_EQ(testing::CountMessage(*sink, c.log), 1);
  }
}

TEST_F(ArchiveJobTest, StartFailures) {
  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  Store("audit_archive_retention_days", "30");
  // The read fails at the first setting, the switch, as the detail below shows. The stored 30 days
  // therefore must not reach the configuration, which stays at 90.
  auto read = job->Start(cancelled);
  ASSERT_FALSE(read);
  auto q = ierr::AsQuendel(read.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(q->Detail, "读取审计归档配置失败: audit_archive_enabled");
  EXPECT_EQ(job->Config(), DefaultArchiveConfig);  // kept

  sched->fail = NewError("bad spec");
  auto reg = job->Start(kCtx);
  ASSERT_FALSE(reg);
  q = ierr::AsQuendel(reg.error());
  EXPECT_EQ(q->Code, "AUDIT_ARCHIVE_REGISTER");
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail, "审计归档调度注册失败");
  EXPECT_EQ(ErrorText(q->Cause), "bad spec");
  EXPECT_EQ(job->Config().RetentionDays, 30);  // stored before the registration

  // Clears the job's pointer, not the fixture's. The fake still has its error set, so success here
  // also shows that Start did not call it.
  job->sched = nullptr;
  AT_ASSERT_OK(job->Start(kCtx));
  EXPECT_EQ(testing::CountMessage(*sink, "审计归档未注入调度器，跳过定时注册（可手动 POST /audit/archive 触发）"), 1);
}

TEST_F(ArchiveJobTest, UpdateStoresTheSettingsAndFollowsTheSwitch) {
  // Nothing was registered before this, yet switching off still sends one unregister call. The
  // schedule is trimmed before it is stored and applied.
  AT_ASSERT_OK(job->UpdateConfig(kCtx, {false, 30, " */10 * * * * "}));
  EXPECT_EQ(job->Config(), (ArchiveConfig{false, 30, "*/10 * * * *"}));
  struct Row {
    std::string key, value, type, description;
  };
  const std::vector<Row> want = {
      {"audit_archive_enabled", "false", "bool", "审计归档定时开关"},
      {"audit_archive_retention_days", "30", "int", "审计归档保留天数（超过该天数的热数据归档）"},
      {"audit_archive_schedule", "*/10 * * * *", "string", "审计归档 cron 表达式"},
  };
  for (const auto& w : want) {
    AT_ASSERT_OK_AND_ASSIGN(auto s, settings->GetByKey(kCtx, w.key));
    ASSERT_TRUE(s) << w.key;
    EXPECT_EQ(s->SettingValue, w.value);
    EXPECT_EQ(s->SettingType, w.type);
    EXPECT_EQ(s->Description, w.description);
  }
  EXPECT_EQ(sched->calls, std::vector<std::string>{"unregister audit:archive"});

  // A failing scheduler: the change is stored and in force, the error told.
  sched->fail = NewError("down");
  auto st = job->UpdateConfig(kCtx, {false, 40, "@daily"});
  ASSERT_FALSE(st);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Code, "AUDIT_ARCHIVE_UNREGISTER");
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Detail, "审计归档调度反注册失败");
  EXPECT_EQ(job->Config().RetentionDays, 40);
  // Reads the table rather than the job, to show that 40 was saved before the scheduler refused.
  AT_ASSERT_OK_AND_ASSIGN(auto days, settings->GetByKey(kCtx, "audit_archive_retention_days"));
  ASSERT_TRUE(days);
  EXPECT_EQ(days->SettingValue.value_or(""), "40");

  // A bad schedule stores nothing.
  sched->fail = nullptr;
  // The scheduler works again, so the refusal can come only from checking the schedule.
  auto bad = job->UpdateConfig(kCtx, {true, 50, "61 * * * *"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(bad.error())).Code, "INVALID_REQUEST");
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(bad.error())).Status, 400);
  EXPECT_EQ(job->Config().RetentionDays, 40);
}

TEST_F(ArchiveJobTest, TheRegisteredRunArchivesWithTheConfiguredDays) {
  model::AuditLog old;
  old.UserID = "alice";
  old.EventType = "OLD";
  old.Result = "SUCCESS";
  // Far older than the default 90 days, so the run picks this row up whatever the current date.
  old.Timestamp = *text::ParseRFC3339("2020-01-01T00:00:00Z");
  AT_ASSERT_OK(Repo()->Create(kCtx, old));
  AT_ASSERT_OK(job->Start(kCtx));
  ASSERT_EQ(sched->jobs.count("audit:archive"), 1u);
  // A copy of the registered function, called directly below in place of a timer. The count check
  // above keeps operator[] from inserting an empty function.
  auto fn = sched->jobs["audit:archive"].second;
  AT_ASSERT_OK(fn(kCtx, "run-1"));
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 0u);
  AT_ASSERT_OK_AND_ASSIGN(auto archives, svc->ArchiveStatus(kCtx));
  ASSERT_EQ(archives.size(), 1u);
  bool logged = false;
  for (const auto& r : sink->Records()) {
    if (r.message != "审计归档执行完成") continue;
    logged = true;
    // Fatal, because the lines below index the first two attributes.
    ASSERT_GE(r.attrs.size(), 2u);
    EXPECT_EQ(r.attrs[0].key, "run_id");
    EXPECT_EQ(std::get<std::string>(r.attrs[0].value), "run-1");
    EXPECT_EQ(std::get<int64_t>(r.attrs[1].value), 1);
  }
  // Without this flag the loop would pass silently if the message was never logged.
  EXPECT_TRUE(logged);

  // With the table gone the next run cannot read events, so the function must return the error to
  // the scheduler as well as log it.
  AT_ASSERT_OK(db().Exec(kCtx, "DROP TABLE " + testing::kTable));
  EXPECT_FALSE(fn(kCtx, "run-2"));
  EXPECT_EQ(testing::CountMessage(*sink, "审计归档执行失败"), 1);
}

// The routes on a real server; the middleware takes the roles from a header.
class ArchiveRoutesTest : public ArchiveJobTest {
 protected:
  void SetUp() override {
    ArchiveJobTest::SetUp();
    if (HasFatalFailure()) return;
    // "user,admin" becomes two roles. Without the header no roles are set, but Next still runs, so
    // the refusal comes from the routes themselves and not from this middleware.
    auto& group = router.Group("/api/v1", {[](http::Context& c) {
      if (auto roles = c.Header("X-Roles"); !roles.empty()) c.Set(std::string(ctx::kRoles), text::Split(roles, ","));
      c.Next();
    }});
    RegisterRoutes(group, *job);
    // Port 0 lets the system pick a free port; Do asks the server for the real one, so it works
    // only after Start.
    server = std::make_unique<http::Server>(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    AT_ASSERT_OK(server->Start());
  }
  void TearDown() override {
    // The server goes first because its routes use the job and database that the base fixture
    // owns. It is null when SetUp returned early.
    if (server) (void)server->Stop();
    ArchiveJobTest::TearDown();
  }

  // Returns status 0 and an empty body when the request itself fails, so the caller's status check
  // fails too instead of reading a missing response.
  std::pair<int, std::string> Do(const std::string& method, const std::string& body, const std::string& roles) {
    http::Request req{.method = method,
                      .url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v1/audit/archive-config"};
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    if (!roles.empty()) req.headers.push_back({"X-Roles", roles});
    auto res = client.Do(kCtx, req);
    EXPECT_TRUE(res) << ErrorText(res.error());
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  }

  http::Router router;
  std::unique_ptr<http::Server> server;
  http::Client client;
};

TEST_F(ArchiveRoutesTest, AdminsReadAndChangeTheSettingsOthersAreRefused) {
  struct Case {
    std::string method, body, roles;
    int status;
    std::string answer;  // JSON; compared after writing it compactly
    std::vector<std::string> calls;
  };
  const std::string bad = "请求体必须为 JSON 对象: ";
  const std::string forbidden = R"({"code":"AUTHZ_ERROR","error":"Authorization failed"})";
  // In order: each change starts from the one before.
  const std::vector<Case> cases = {
      {"GET", "", "", 403, forbidden, {}},
      {"GET", "", "user,viewer", 403, forbidden, {}},
      {"PUT", R"({"enabled":false})", "user", 403, forbidden, {}},
      {"GET", "", "user,admin", 200, R"({"code":0,"data":{"enabled":true,"retention_days":90,"schedule":"0 3 * * *"}})",
       {}},
      {"PUT", R"({"retention_days":30})", "admin", 200,
       R"({"code":0,"data":{"enabled":true,"retention_days":30,"schedule":"0 3 * * *"}})",
       {"register audit:archive 0 3 * * *"}},
      {"PUT", R"({"schedule":"0 30 2 * * *","retention_days":null})", "admin", 200,
       R"({"code":0,"data":{"enabled":true,"retention_days":30,"schedule":"0 30 2 * * *"}})",
       {"register audit:archive 0 30 2 * * *"}},
      {"PUT", R"({"schedule":"   "})", "admin", 200,
       R"({"code":0,"data":{"enabled":true,"retention_days":30,"schedule":"0 3 * * *"}})",
       {"register audit:archive 0 3 * * *"}},
      {"PUT", R"({"schedule":"61 * * * *"})", "admin", 400,
       R"({"code":"INVALID_REQUEST","error":"无效的归档调度表达式: 61 * * * *"})", {}},
      {"PUT", "not json", "admin", 400, "", {}},
      {"PUT", "", "admin", 400, R"({"code":"AUDIT_ARCHIVE_BAD_CONFIG","error":")" + bad + R"(empty body"})", {}},
      {"PUT", "[1]", "admin", 400,
       R"({"code":"AUDIT_ARCHIVE_BAD_CONFIG","error":")" + bad + R"(the body is not a JSON object"})", {}},
      {"PUT", R"({"enabled":"yes"})", "admin", 400,
       R"({"code":"AUDIT_ARCHIVE_BAD_CONFIG","error":")" + bad + R"(\"enabled\" must be a boolean"})", {}},
      {"PUT", R"({"retention_days":1.5})", "admin", 400,
       R"({"code":"AUDIT_ARCHIVE_BAD_CONFIG","error":")" + bad + R"(\"retention_days\" must be an integer"})", {}},
      {"PUT", R"({"enabled":false,"retention_days":-3})", "admin", 200,
       R"({"code":0,"data":{"enabled":false,"retention_days":90,"schedule":"0 3 * * *"}})",
       {"unregister audit:archive"}},
      {"PUT", R"({"enabled":true,"schedule":"@daily"})", "admin", 200,
       R"({"code":0,"data":{"enabled":true,"retention_days":90,"schedule":"@daily"}})",
       {"register audit:archive @daily"}},
  };
  // The order of the cases matters. Days go from 90 to 30, and a null member leaves them at 30; a
  // blank schedule returns to the default; the refused bodies change nothing; -3 days ends as 90
  // again.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.body + " roles=" + tc.roles);
    sched->calls.clear();
    auto [status, body] = Do(tc.method, tc.body, tc.roles);
    EXPECT_EQ(status, tc.status);
    // An empty answer marks the malformed body, where only the code and the fixed start of the
    // message are compared and the parser's own wording is left open.
    if (tc.answer.empty()) {
      EXPECT_TRUE(body.starts_with(R"({"code":"AUDIT_ARCHIVE_BAD_CONFIG","error":")" + bad)) << body;
    } else {
      auto want = json::Parse(tc.answer);
      ASSERT_TRUE(want) << tc.answer;
      EXPECT_EQ(body, json::Write(*want));
    }
    // Reads and refused requests must leave the scheduler alone, so their expected list is empty.
    EXPECT_EQ(sched->calls, tc.calls);
  }
  AT_ASSERT_OK_AND_ASSIGN(auto stored, settings->GetByKey(kCtx, "audit_archive_schedule"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SettingValue.value_or(""), "@daily");
}

// Another instance on the same table changed a setting since this one
// read them: a change of another member writes only its own setting and
// answers (and applies) what the table holds.
TEST_F(ArchiveRoutesTest, AChangeKeepsWhatAnotherInstanceStoredMeanwhile) {
  // Loads the defaults into the job, 90 days among them, before the table changes behind its back.
  AT_ASSERT_OK(job->Start(kCtx));
  Store("audit_archive_retention_days", "15");
  Store("audit_archive_schedule", "@hourly");
  sched->calls.clear();
  // Had the job merged this body into its memory, the answer would show 90 days and "0 3 * * *"
  // instead of 15 and "@hourly".
  auto [status, body] = Do("PUT", R"({"enabled":true})", "admin");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"code":0,"data":{"enabled":true,"retention_days":15,"schedule":"@hourly"}})");
  EXPECT_EQ(sched->calls, std::vector<std::string>{"register audit:archive @hourly"});
  // Checks the table too, since a correct answer alone would not show that the other instance's
  // rows survived.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"audit_archive_enabled", "true"}, {"audit_archive_retention_days", "15"}, {"audit_archive_schedule", "@hourly"}}) {
    AT_ASSERT_OK_AND_ASSIGN(auto s, settings->GetByKey(kCtx, key));
    ASSERT_TRUE(s) << key;
    EXPECT_EQ(s->SettingValue.value_or(""), value) << key;
  }
}

}  // namespace
}  // namespace vantri::audit
