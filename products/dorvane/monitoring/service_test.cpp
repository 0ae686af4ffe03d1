#include "products/dorvane/monitoring/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/access/records.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::dorvane::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ExpectErr(const Result<auto>& r, int status, const std::string& detail) {
  ASSERT_FALSE(r);
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q) << ErrorText(r.error());
  EXPECT_EQ(q->Status, status);
  EXPECT_EQ(q->Detail, detail);
}

class MonitoringServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(db::Migrate<access::Project>(ctx, db));
    char tmpl[] = "/tmp/monitoring-svc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    svc = NewMonitoringService(db, log::Default());
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    DialectTest::TearDown();
  }

  // A "file" check on a path of the test folder: present or absent at will.
  HealthCheck FileCheck(const std::string& name, int64_t threshold, uint64_t project = 1) {
    HealthCheckRequest req{.EnvironmentID = 1, .Name = name, .CheckType = "file",
                           .CheckConfig = JSON::From(Json{{"path", (dir / name).string()}}),
                           .UnhealthyThreshold = threshold};
    auto hc = svc->CreateHealthCheck(ctx, project, &req);
    EXPECT_TRUE(hc) << (hc ? "" : ErrorText(hc.error()));
    return hc ? *hc : HealthCheck{};
  }
  void SetPresent(const std::string& name, bool present) {
    if (present) {
      std::ofstream(dir / name) << "x";
    } else {
      fs::remove(dir / name);
    }
  }
  std::string Probe(uint64_t id) {
    auto r = svc->ProbeAndRecord(ctx, id);
    EXPECT_TRUE(r) << (r ? "" : ErrorText(r.error()));
    return r ? r->Status : "";
  }

  fs::path dir;
  std::shared_ptr<MonitoringService> svc;
};

TEST_P(MonitoringServiceTest, FailuresTurnUnhealthyAtTheThreshold) {
  struct Case {
    int64_t threshold;
    std::vector<bool> probes;  // present at each probe
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {3, {true, false, false, false, false, true, false},
       {"healthy", "degraded", "degraded", "unhealthy", "unhealthy", "healthy", "degraded"}},
      // A new check: the first failures find fewer results than the threshold asks.
      {0, {false, false, false}, {"degraded", "degraded", "unhealthy"}},
      {1, {false, true, false}, {"unhealthy", "healthy", "unhealthy"}},
      {2, {false, false}, {"degraded", "unhealthy"}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string name = "c" + std::to_string(++n);
    const HealthCheck hc = FileCheck(name, tc.threshold);
    std::vector<std::string> got;
    for (bool present : tc.probes) {
      SetPresent(name, present);
      got.push_back(Probe(hc.ID));
    }
    EXPECT_EQ(got, tc.want) << "threshold " << tc.threshold;
    auto stored = svc->GetHealthCheck(ctx, hc.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->LastStatus, tc.want.back());
  }
}

TEST_P(MonitoringServiceTest, CreateValidatesAndFillsDefaults) {
  HealthCheckRequest http{.Name = "  web  ", .CheckType = "http",
                          .CheckConfig = JSON::From(Json{{"url", "http://127.0.0.1:9/"}})};
  auto made = svc->CreateHealthCheck(ctx, 1, &http);
  ASSERT_TRUE(made) << ErrorText(made.error());
  EXPECT_EQ(made->Name, "web");
  EXPECT_EQ(made->IntervalSeconds, 30);
  EXPECT_EQ(made->TimeoutSeconds, 5);
  EXPECT_EQ(made->UnhealthyThreshold, 3);
  EXPECT_TRUE(made->Enabled);
  EXPECT_EQ(made->LastStatus, "unknown");

  ExpectErr(svc->CreateHealthCheck(ctx, 1, &http), 409, "创建健康检查失败: 同名/同键记录已存在");
  EXPECT_TRUE(svc->CreateHealthCheck(ctx, 2, &http));

  struct Case {
    std::string type;
    Json config;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {"FILE", {{"path", "/tmp"}}, "check_type 仅支持 http/tcp/exec/file"},
      {"ping", nullptr, "check_type 仅支持 http/tcp/exec/file"},
      {"http", {{"url", "   "}}, "http 检查缺少 check_config.url"},
      {"tcp", {{"host", "db"}, {"port", 0}}, "tcp 检查缺少或非法 check_config.port"},
      {"tcp", {{"port", 5432}}, "tcp 检查缺少 check_config.host"},
      {"exec", {{"command", 1}}, "exec 检查缺少 check_config.command"},
      {"file", Json::object(), "file 检查缺少 check_config.path"},
  };
  for (const auto& tc : refused) {
    HealthCheckRequest req{.Name = "x-" + tc.type, .CheckType = tc.type, .CheckConfig = JSON::From(tc.config)};
    ExpectErr(svc->CreateHealthCheck(ctx, 1, &req), 422, tc.detail);
  }
  HealthCheckRequest list{.Name = "l", .CheckType = "http", .CheckConfig = JSON::From(Json::array({1}))};
  auto bad = svc->CreateHealthCheck(ctx, 1, &list);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ierr::AsQuendel(bad.error())->Detail.starts_with("CheckConfig 非法 JSON: "));
  HealthCheckRequest text_port{.Name = "pg", .CheckType = "tcp",
                               .CheckConfig = JSON::From(Json{{"host", "db"}, {"port", "443"}})};
  EXPECT_TRUE(svc->CreateHealthCheck(ctx, 1, &text_port));
  ExpectErr(svc->CreateHealthCheck(ctx, 1, nullptr), 422, "请求体为空");
  HealthCheckRequest blank{.Name = " ", .CheckType = "http"};
  ExpectErr(svc->CreateHealthCheck(ctx, 1, &blank), 422, "健康检查名称不能为空");
}

TEST_P(MonitoringServiceTest, UpdateWritesOnlyWhatARequestChanges) {
  HealthCheckRequest http{.Name = "web", .CheckType = "http",
                          .CheckConfig = JSON::From(Json{{"url", "http://127.0.0.1:9/"}})};
  auto hc = svc->CreateHealthCheck(ctx, 1, &http);
  ASSERT_TRUE(hc);
  // A probe lands between a read of the check and the write of an update.
  HealthCheck stale = *hc;
  ASSERT_TRUE(svc->Repos().Checks->SetLastStatus(ctx, hc->ID, "unhealthy"));
  ASSERT_TRUE(svc->Repos().Checks->SetEnabled(ctx, hc->ID, false));
  stale.IntervalSeconds = 60;
  ASSERT_TRUE(svc->Repos().Checks->UpdateSettings(ctx, stale, *hc));
  EXPECT_EQ(stale.LastStatus, "unhealthy") << "the answer is the stored row";
  EXPECT_FALSE(stale.Enabled);
  ASSERT_TRUE(svc->Repos().Checks->SetEnabled(ctx, hc->ID, true));
  auto read = svc->GetHealthCheck(ctx, hc->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->LastStatus, "unhealthy");
  EXPECT_EQ(read->IntervalSeconds, 60);

  // A type change keeps the old settings; the next probe says what is missing.
  HealthCheckRequest to_tcp{.CheckType = "tcp"};
  auto changed = svc->UpdateHealthCheck(ctx, hc->ID, &to_tcp);
  ASSERT_TRUE(changed) << ErrorText(changed.error());
  EXPECT_EQ(changed->CheckType, "tcp");
  EXPECT_EQ(changed->LastStatus, "unhealthy");
  auto probed = svc->ProbeAndRecord(ctx, hc->ID);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->ErrorMessage, "tcp 探测缺少 host");

  HealthCheckRequest empty;
  auto same = svc->UpdateHealthCheck(ctx, hc->ID, &empty);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Name, "web");
  HealthCheckRequest bad_type{.CheckType = "ping"};
  ExpectErr(svc->UpdateHealthCheck(ctx, hc->ID, &bad_type), 422, "check_type 仅支持 http/tcp/exec/file");
  HealthCheckRequest taken{.Name = "other", .CheckType = "http", .CheckConfig = http.CheckConfig};
  ASSERT_TRUE(svc->CreateHealthCheck(ctx, 1, &taken));
  HealthCheckRequest rename{.Name = "other"};
  ExpectErr(svc->UpdateHealthCheck(ctx, hc->ID, &rename), 409, "更新健康检查失败: 同名/同键记录已存在");
}

TEST_P(MonitoringServiceTest, DisabledDeletedAndResultLimits) {
  HealthCheck hc = FileCheck("f", 3);
  ASSERT_TRUE(svc->EnableDisable(ctx, hc.ID, false));
  ExpectErr(svc->ProbeAndRecord(ctx, hc.ID), 400, "health check " + std::to_string(hc.ID) + " 已禁用，跳过探测");
  auto none = svc->ListResults(ctx, hc.ID, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<HealthCheckResult> many(1001);
  const Time t0 = std::chrono::floor<std::chrono::seconds>(text::Now());
  for (size_t i = 0; i < many.size(); ++i)
    many[i] = {.HealthCheckID = hc.ID, .Status = "healthy", .CheckedAt = t0 + std::chrono::seconds(i)};
  ASSERT_TRUE(db::InsertMany(ctx, db, many));
  for (auto [limit, want] : {std::pair<int64_t, size_t>{0, 20}, {5000, 1000}, {7, 7}}) {
    auto list = svc->ListResults(ctx, hc.ID, limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), want) << limit;
    EXPECT_EQ(list->front().CheckedAt, many.back().CheckedAt) << "newest first";
  }

  ASSERT_TRUE(svc->DeleteHealthCheck(ctx, hc.ID));
  ExpectErr(svc->DeleteHealthCheck(ctx, hc.ID), 404, "health check " + std::to_string(hc.ID) + " not found");
  auto gone = svc->ListResults(ctx, hc.ID, 1000);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

TEST_P(MonitoringServiceTest, SettingsAndLatestStatus) {
  MonitoringConfigRequest zero{.ScrapeIntervalSeconds = 0};
  ExpectErr(svc->UpdateConfig(ctx, 4, 9, &zero), 422, "scrape_interval_seconds 必须大于 0");
  auto made = svc->Repos().Configs->GetByProjectAndEnvironment(ctx, 4, 9);
  ASSERT_TRUE(made);
  ASSERT_TRUE(*made) << "the settings exist although the update was refused";
  EXPECT_TRUE((*made)->MetricsEnabled);
  EXPECT_EQ((*made)->ScrapeIntervalSeconds, 30);
  EXPECT_EQ((*made)->LogsRetentionDays, 7);
  EXPECT_FALSE((*made)->TracesEnabled);
  MonitoringConfigRequest some{.LogsRetentionDays = 30, .TracesEnabled = true};
  auto updated = svc->UpdateConfig(ctx, 4, 9, &some);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->ID, (*made)->ID);
  EXPECT_EQ(updated->LogsRetentionDays, 30);
  EXPECT_TRUE(updated->TracesEnabled);
  EXPECT_EQ(updated->ScrapeIntervalSeconds, 30);

  HealthCheck probed = FileCheck("a", 3, 4);
  HealthCheck fresh = FileCheck("b", 3, 4);
  FileCheck("c", 3, 5);  // same environment, another project
  SetPresent("a", true);
  Probe(probed.ID);
  auto items = svc->GetLatestStatus(ctx, 4, 1);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].CheckID, probed.ID);
  EXPECT_EQ((*items)[0].LastStatus, "healthy");
  EXPECT_TRUE((*items)[0].LastCheckedAt);
  EXPECT_EQ((*items)[1].CheckID, fresh.ID);
  EXPECT_EQ((*items)[1].LastStatus, "unknown");
  EXPECT_EQ(ToJson((*items)[1])["last_checked_at"], "0001-01-01T00:00:00Z");
}

TEST_P(MonitoringServiceTest, Dashboards) {
  DashboardRequest mine{.Name = "Nginx 接入概览"};
  auto user = svc->CreateDashboard(ctx, 3, &mine);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->TemplateType, "custom");
  EXPECT_EQ(json::WriteSorted(user->DashboardJSON.Value()), R"({"charts":[],"title":"Nginx 接入概览"})");
  ASSERT_TRUE(svc->EnsureBuiltinDashboards(ctx, 3));
  ASSERT_TRUE(svc->EnsureBuiltinDashboards(ctx, 3));
  auto list = svc->ListDashboards(ctx, 3);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u) << "a user dashboard of that name keeps the built-in away";
  EXPECT_EQ((*list)[1].Name, "Go 应用概览");
  EXPECT_TRUE((*list)[1].IsBuiltin);
  // PostgreSQL keeps a jsonb document in an order of its own.
  EXPECT_EQ(json::WriteSorted((*list)[1].DashboardJSON.Value()),
            json::WriteSorted(*json::Parse(
                R"({"charts":[{"name":"QPS","metric":"http_server_requests_total","type":"line"},)"
                R"({"name":"P99 延迟","metric":"http_server_request_duration_seconds","type":"line"},)"
                R"({"name":"GC 暂停","metric":"go_gc_duration_seconds","type":"bar"}],"title":"Go 应用概览"})")));

  ExpectErr(svc->DeleteDashboard(ctx, (*list)[1].ID), 400, "内置仪表盘不允许删除");
  ASSERT_TRUE(svc->DeleteDashboard(ctx, user->ID));
  ExpectErr(svc->DeleteDashboard(ctx, user->ID), 404, "dashboard " + std::to_string(user->ID) + " not found");
  ExpectErr(svc->CreateDashboard(ctx, 3, nullptr), 422, "请求体为空");
}

// Two instances (services over two handles of one database) listing a
// fresh project's dashboards at once make its built-ins once.
TEST_P(MonitoringServiceTest, BuiltinsMadeByTwoInstancesAtOnceAreOneSet) {
  auto other_db = db::Database::Open(test_db().url());
  ASSERT_TRUE(other_db) << ErrorText(other_db.error());
  const std::shared_ptr<MonitoringService> instances[] = {svc, NewMonitoringService(*other_db, log::Default())};
  constexpr int kProjects = 12, kCallers = 4;
  for (int i = 0; i < kProjects; ++i) {
    access::Project p{.Name = "race-" + std::to_string(i)};
    ASSERT_TRUE(db::Insert(ctx, db, p));
    Status made[kCallers];
    vantri::testing::AtOnce(kCallers, [&](int k) { made[k] = instances[k % 2]->EnsureBuiltinDashboards(ctx, p.ID); });
    for (const auto& st : made) EXPECT_TRUE(st) << (st ? "" : ErrorText(st.error()));
    auto list = svc->ListDashboards(ctx, p.ID);
    ASSERT_TRUE(list) << ErrorText(list.error());
    std::vector<std::string> names;
    for (const auto& d : *list) names.push_back(d.Name + (d.IsBuiltin ? " (built-in)" : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Go 应用概览 (built-in)", "Nginx 接入概览 (built-in)"}))
        << "project " << p.ID;
  }
}

TEST_P(MonitoringServiceTest, TheLoopProbesEnabledChecksUntilStopped) {
  HealthCheck on = FileCheck("on", 3);
  HealthCheck off = FileCheck("off", 3);
  ASSERT_TRUE(svc->EnableDisable(ctx, off.ID, false));
  SetPresent("on", true);
  auto loop = NewScheduler(svc);
  loop->Start(ctx::Background(), 20ms);
  auto count = [&](uint64_t id) {
    auto list = svc->ListResults(ctx, id, 1000);
    return list ? list->size() : size_t{0};
  };
  for (int i = 0; i < 500 && count(on.ID) < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(count(on.ID), 3u);
  loop->Stop();
  const size_t after = count(on.ID);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(on.ID), after) << "no pass after Stop";
  EXPECT_EQ(count(off.ID), 0u);
}

VT_INSTANTIATE_DIALECTS(MonitoringServiceTest);

}  // namespace
}  // namespace vantri::dorvane::monitoring
