/*
 * Exercises the profile service against a test SQLite database and a scheduler that is only a map,
 * so a test can read which jobs exist. Each test starts with one dataset "d", creates profiles
 * from JSON through the same parser the HTTP routes use, then compares stored fields, error texts
 * or the job map. The database is set up first, then the service, then the scheduler, because each
 * is built on or handed to the one before it.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/quality/profile.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::quality {
namespace {

using vantri::testing::Must;

// Keeps the newest spec and function per name, and erasing an unknown name succeeds. A spec that
// starts with "99" is refused, which gives the tests a cron text that passes the service's field
// count but fails at registration.
class fakeScheduler final : public SchedulerLike {
 public:
  Status Register(const std::string& name, const std::string& spec, scheduler::JobFunc fn) override {
    if (spec.starts_with("99")) return Fail(ierr::NewInvalidRequestError("invalid cron expression"));
    jobs[name] = {spec, std::move(fn)};
    return {};
  }
  Status Unregister(const std::string& name) override {
    jobs.erase(name);
    return {};
  }
  std::map<std::string, std::pair<std::string, scheduler::JobFunc>> jobs;
};

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_db = Must(vantri::testing::TempSQLite());
    db = test_db->db();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(dataset::AutoMigrate(ctx, db));
    // The default scope of Create points at this row, so it must exist before a dataset-scope
    // profile can be created.
    dataset::Dataset d{.ID = "d", .RID = "ri.d", .URI = dataset::DatasetURI("ri.d"), .Name = "d"};
    ASSERT_TRUE(db::Insert(ctx, db, d));
    svc = NewProfileService(db, dataset::NewDatasetService(db, nullptr, {}));
    sched = std::make_shared<fakeScheduler>();
    svc->SetScheduler(sched);
  }
  // Fills in just the missing keys, so a case can still send a blank name or another scope. A
  // parse error comes back through the same Result as a service error, and the caller need not
  // tell them apart.
  Result<QualityProfile> Create(Json body) {
    if (!body.contains("name")) body["name"] = "p";
    if (!body.contains("scope_type")) body["scope_type"] = "dataset";
    if (!body.contains("scope_id")) body["scope_id"] = "d";
    VT_TRY(auto req, ParseCreateRuleRequest(body));
    return svc->CreateRule(ctx, req);
  }
  // Joins code and detail, so one string comparison checks both.
  static std::string Detail(const Error& e) {
    auto q = ierr::AsQuendel(e);
    return q ? q->Code + " " + q->Detail : ErrorText(e);
  }

  ctx::Context ctx = ctx::Background();
  std::optional<vantri::testing::TestDB> test_db;
  db::Database db;
  std::shared_ptr<ProfileService> svc;
  std::shared_ptr<fakeScheduler> sched;
};

TEST_F(ProfilesTest, CreateDefaults) {
  auto p = Must(Create(Json::object()));
  // The body here has no threshold, weights or schedule, so these values are the ones the create
  // path supplies by itself.
  EXPECT_EQ(p.Threshold, 60);
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.Weights, R"({"completeness":0.45,"uniqueness":0.25,"validity":0.15,"freshness":0.15})");
  EXPECT_EQ(p.Schedule, "");
  EXPECT_EQ(p.Config, "");
  EXPECT_TRUE(sched->jobs.empty());
  // Weights summing to 0: the defaults on create, refused on update.
  auto zero = Json{{"completeness", 0}, {"uniqueness", 0}, {"validity", 0}, {"freshness", 0}};
  EXPECT_EQ(Must(Create(Json{{"weights", zero}})).Weights, p.Weights);
  auto upd = svc->UpdateRule(ctx, p.ID, Must(ParseUpdateRuleRequest(Json{{"weights", zero}})));
  ASSERT_FALSE(upd);
  EXPECT_EQ(Detail(upd.error()), "VALIDATION_ERROR 权重之和须大于 0");
  // An object scope needs no dataset.
  EXPECT_TRUE(Create(Json{{"scope_type", "object"}, {"scope_id", "anything"}}));
}

TEST_F(ProfilesTest, CreateRefusalsTable) {
  // Each row changes one field of an otherwise valid body, so the expected text belongs to that
  // field. The two scope_type rows show that the match is exact in case and blanks.
  const std::pair<Json, const char*> cases[] = {
      {{{"name", " "}}, "VALIDATION_ERROR 画像名称 name 不能为空"},
      {{{"scope_id", ""}}, "VALIDATION_ERROR 画像作用对象 scope_id 不能为空"},
      {{{"scope_id", "zz"}}, "NOT_FOUND 画像作用的数据集不存在: zz"},
      {{{"scope_type", "Dataset"}}, "VALIDATION_ERROR 不支持的 scope_type \"Dataset\"（dataset|object）"},
      {{{"scope_type", " dataset"}}, "VALIDATION_ERROR 不支持的 scope_type \" dataset\"（dataset|object）"},
      {{{"threshold", 101}}, "VALIDATION_ERROR threshold 须在 0~100 之间（total 为 0~100 分制）"},
      {{{"schedule", "* * * *"}}, "VALIDATION_ERROR 调度表达式 \"* * * *\" 非法：须为 @ 描述符或 5/6 段 cron"},
  };
  for (const auto& [body, want] : cases) {
    auto r = Create(body);
    ASSERT_FALSE(r) << json::Write(body);
    EXPECT_EQ(Detail(r.error()), want) << json::Write(body);
  }
  // Six fields are accepted beside five, while the four in the table are not. For a text that
  // starts with "@" the word after it is not checked at creation.
  EXPECT_TRUE(Create(Json{{"schedule", "0 0 * * * *"}}));
  EXPECT_TRUE(Create(Json{{"schedule", "@whatever"}}));
}

TEST_F(ProfilesTest, TheJobFollowsTheProfile) {
  auto p = Must(Create(Json{{"schedule", "0 3 * * *"}}));
  const std::string job = "quality:" + p.ID;
  ASSERT_TRUE(sched->jobs.contains(job));
  // An empty update writes nothing.
  auto same = Must(svc->UpdateRule(ctx, p.ID, {}));
  EXPECT_EQ(same.UpdatedAt, p.UpdatedAt);
  // An empty schedule that is present means "remove it", unlike the absent one of the empty update
  // above, which changes nothing.
  ASSERT_TRUE(svc->UpdateRule(ctx, p.ID, {.Schedule = ""}));
  EXPECT_FALSE(sched->jobs.contains(job));
  ASSERT_TRUE(svc->UpdateRule(ctx, p.ID, {.Schedule = "0 4 * * *"}));
  EXPECT_EQ(sched->jobs[job].first, "0 4 * * *");
  ASSERT_TRUE(svc->UpdateRule(ctx, p.ID, {.Enabled = false}));
  EXPECT_FALSE(sched->jobs.contains(job));
  // The update carries no schedule, so the job can only return if disabling the profile kept the
  // stored one.
  ASSERT_TRUE(svc->UpdateRule(ctx, p.ID, {.Enabled = true}));
  ASSERT_TRUE(sched->jobs.contains(job));
  // A spec the scheduler refuses still stores the profile, without a job.
  auto refused = Must(Create(Json{{"schedule", "99 * * * *"}}));
  EXPECT_FALSE(sched->jobs.contains("quality:" + refused.ID));
  // A restart registers the jobs again.
  sched->jobs.clear();
  // The map was emptied, so a job found afterwards was rebuilt from the stored profile.
  svc->RestoreSchedules(ctx);
  EXPECT_TRUE(sched->jobs.contains(job));
  ASSERT_TRUE(svc->DeleteRule(ctx, p.ID));
  EXPECT_FALSE(sched->jobs.contains(job));
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->GetProfile(ctx, p.ID))), "NOT_FOUND 质量画像不存在: " + p.ID);
}

}  // namespace
}  // namespace vantri::caldrin::quality
