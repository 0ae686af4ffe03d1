// Fixture of the report tests: the service over a fresh SQLite database
// (its tables and the scheduler's migrated), a stopped scheduler, and fakes
// of every collaborator that record whom they were asked for.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/log/log.h"
#include "platform/scheduler/scheduler.h"
#include "products/caldrin/report/report.h"
#include "testing/testdb.h"

namespace vantri::caldrin::report::testing {

// As() stores a bool under this context key and the admin check installed by Build() reads it
// back; the two must agree on both the key and the type.
inline constexpr std::string_view kAdminKey = "report_test_admin";

// Chart data comes from answers, keyed by chart id, while refused is consulted only by
// RequireChartAccess. A test of a refusal therefore fills refused and can leave the chart's answer
// in place.
class FakeCharts final : public ChartDataProvider {
 public:
  // Refuses with the same not-found error as an unknown chart. The check isn't recorded in users,
  // so that list counts data reads and not access checks.
  Status RequireChartAccess(const ctx::Context&, uint64_t id, const std::string& user_id) override {
    if (refused.count({id, user_id}))
      return Fail(ierr::New(ierr::ErrNotFound, "chart " + std::to_string(id) + " not found"));
    return {};
  }
  Result<ChartData> GetChartData(const ctx::Context&, uint64_t id, const std::string& user_id) override {
    // Recorded before the lookup, so a request for a chart without an answer still shows who
    // asked.
    users.push_back(user_id);
    auto it = answers.find(id);
    if (it == answers.end()) return Fail(ierr::New(ierr::ErrNotFound, "chart " + std::to_string(id) + " not found"));
    return it->second;
  }
  std::map<uint64_t, ChartData> answers;
  std::vector<std::string> users;
  // (chart, user) pairs whose data is refused.
  std::set<std::pair<uint64_t, std::string>> refused;
};

// Gives the same answer to every query. users[i] belongs to queries[i], since each call appends to
// both.
class FakeOOL final : public OOLExecutor {
 public:
  Result<domain::QueryResult> ExecuteOOL(const ctx::Context&, const semantic::OOLQuery& q,
                                         const std::string& user_id) override {
    users.push_back(user_id);
    queries.push_back(q);
    return answer;
  }
  domain::QueryResult answer;
  std::vector<std::string> users;
  std::vector<semantic::OOLQuery> queries;
};

// Answers any metric name with the same data; users and names grow together, one entry a call.
class FakeMetrics final : public MetricProvider {
 public:
  Result<MetricData> QueryMetric(const ctx::Context&, const std::string& name, const std::string& user_id) override {
    users.push_back(user_id);
    names.push_back(name);
    return answer;
  }
  MetricData answer;
  std::vector<std::string> users, names;
};

class FakeLineage final : public LineageRecorder {
 public:
  Status RecordMetricToReport(const ctx::Context&, const std::string& metric, const std::string& report) override {
    // Stored as "metric>report", for instance "revenue>Weekly". The edge is kept even when fail is
    // set, so a test can see that recording was attempted.
    edges.push_back(metric + ">" + report);
    if (fail) return Fail(NewError("lineage down"));
    return {};
  }
  std::vector<std::string> edges;
  bool fail = false;
};

class FakeAudit final : public Auditor {
 public:
  Status LogEventRef(const ctx::Context&, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    // The arguments are folded into one JSON object per event, which lets a test compare whole
    // events or single keys. A failing call is recorded too.
    events.push_back(Json{{"user", user_id}, {"event", event_type}, {"ref_type", ref_type}, {"ref_id", ref_id},
                          {"step", step_type}, {"details", details}, {"result", result}});
    if (fail) return Fail(NewError("audit down"));
    return {};
  }
  std::vector<Json> events;
  bool fail = false;
};

class FakeMail final : public MailSender {
 public:
  Status SendEmail(const ctx::Context&, const std::vector<std::string>& to, const std::string& subject,
                   const std::string& body) override {
    // Every attempt lands in sent, including those that then fail, so its size counts attempts and
    // not deliveries.
    sent.push_back({to, subject, body});
    if (!error.empty()) return Fail(NewError(error));
    return {};
  }
  struct Mail {
    std::vector<std::string> to;
    std::string subject, body;
  };
  std::vector<Mail> sent;
  // Both the switch and the message: while empty, sending succeeds; any other text makes each send
  // fail with that text.
  std::string error;
};

class ReportTest : public ::testing::Test {
 protected:
  // The database has to be in place before DB() is used, and both migrations run before the
  // scheduler and the service are built on it. A failed ASSERT ends SetUp early, and GoogleTest
  // then skips the test body.
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb_.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(bg, DB()));
    ASSERT_TRUE(scheduler::AutoMigrate(bg, DB()));
    sched = scheduler::New(DB(), "caldrin", logger);
    Build(std::make_shared<MailerAdapter>(nullptr));
  }

  // A fresh service over the same database and scheduler.
  void Build(std::shared_ptr<MailSender> mail) {
    // The fakes are shared with the fixture and outlive a rebuild, so what they recorded under an
    // earlier service stays in their lists.
    svc = NewReportService(DB(), charts, ool, metrics, std::move(mail), sched, logger);
    svc->SetLineage(lineage);
    svc->SetAudit(audit);
    svc->WithAdminCheck([](const ctx::Context& c) {
      const std::any* v = c.Value(kAdminKey);
      // The pointer form of any_cast gives null on a value of another type instead of throwing. A
      // missing key, a wrong type and false all mean "not an admin".
      const bool* admin = v ? std::any_cast<bool>(v) : nullptr;
      return admin && *admin;
    });
  }

  // A request context of that user (none when empty).
  ctx::Context As(const std::string& user, bool admin = false) const {
    ctx::Context c = bg;
    if (!user.empty()) c = c.WithValue(std::string(ctx::kUserID), user);
    // The flag is written even when false, so it is set explicitly in each context built here.
    return c.WithValue(std::string(kAdminKey), admin);
  }

  // A report created by `owner` from the JSON body (fails the test when refused).
  Report Create(const std::string& owner, const std::string& body) {
    auto parsed = json::Parse(body);
    EXPECT_TRUE(parsed) << body;
    // A body that doesn't parse has already failed the test; the empty object just lets the helper
    // go on to its return value. EXPECT is used because ASSERT needs a function returning void.
    auto req = CreateReportRequestFromJson(parsed ? *parsed : Json::object());
    EXPECT_TRUE(req) << ErrorText(req.error());
    if (!req) return {};
    // Ownership comes from the argument, replacing whatever the request held, just as the POST
    // route takes it from the caller.
    req->Owner = owner;
    auto r = svc->CreateReport(As(owner), *req);
    EXPECT_TRUE(r) << ErrorText(r.error());
    return r ? *r : Report{};
  }

  // Rows of the table that belong to one report. The table name is joined into the SQL because a
  // placeholder can't stand for an identifier, and the table needs a report_id column. A failed
  // query gives -1, which no real count equals.
  int64_t Count(const std::string& table, const std::string& report_id) {
    auto row = DB().QueryRow(bg, "SELECT COUNT(*) FROM " + table + " WHERE report_id = ?", {report_id});
    EXPECT_TRUE(row);
    return row ? *db::ToInt((*row)[0]) : -1;
  }

  // The job of the report as the scheduler stores it.
  std::optional<scheduler::JobInfo> Job(const Report& r) {
    // Looks the job up by name, kJobPrefix followed by the report's RID, and gives nullopt when
    // the report has no job.
    auto jobs = sched->ListJobs(bg);
    EXPECT_TRUE(jobs);
    for (const auto& j : *jobs)
      if (j.Name == kJobPrefix + r.RID) return j;
    return std::nullopt;
  }

  // Usable only once SetUp has filled tdb_.
  const db::Database& DB() const { return tdb_->db(); }

  ctx::Context bg = ctx::Background();
  // Declared before logger, whose initializer reads it; members are initialized in declaration
  // order.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  std::shared_ptr<FakeCharts> charts = std::make_shared<FakeCharts>();
  std::shared_ptr<FakeOOL> ool = std::make_shared<FakeOOL>();
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();
  std::shared_ptr<FakeLineage> lineage = std::make_shared<FakeLineage>();
  std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>();
  std::shared_ptr<scheduler::Scheduler> sched;
  std::shared_ptr<Service> svc;

 private:
  // Optional because the database is opened in SetUp, where a failure can be asserted, and not in
  // the constructor.
  std::optional<vantri::testing::TestDB> tdb_;
};

}  // namespace vantri::caldrin::report::testing
