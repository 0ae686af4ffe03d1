// Fixture of the alert tests: the alert and monitoring tables on a fresh
// database of each dialect, with small makers of the records the tests
// need.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/db/crud.h"
#include "products/dorvane/alert/healing.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/alert/repository.h"
#include "products/dorvane/monitoring/records.h"
#include "testing/testdb.h"

namespace vantri::dorvane::alert::testing {

// Records each call; fails when `fail` is set.
class fakeExecutor final : public ActionExecutor {
 public:
  // The call is counted and its project kept before `fail` is looked at, so a refused call shows
  // up in `calls` and `last_project` just as a successful one does.
  Result<Json> ExecuteAction(const ctx::Context&, uint64_t project_id, const std::string& action_type,
                             const std::string& target) override {
    ++calls;
    last_project = project_id;
    if (fail) return Fail(NewError("agent unreachable"));
    return Json{{"action", action_type}, {"target", target}, {"task_id", 42}};
  }
  // Atomic because the scheduler's loop may call the executor on its own thread while a test reads
  // the counters. `fail` is a plain bool: set it before such a thread starts.
  std::atomic<int> calls{0};
  std::atomic<uint64_t> last_project{0};
  bool fail = false;
};

// Suites derive from this class and write their tests with TEST_P, so that a test runs once per
// dialect. The makers below store a record and hand it, or its ID, back to the test.
class AlertTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be asked about here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(monitoring::AutoMigrate(ctx, db));
  }

  // With `check_id` 0 the rule keeps HealthCheckID unset and EvaluateAll passes over it. The
  // makers use EXPECT because a fatal ASSERT cannot stand in a function that returns a value.
  AlertRule Rule(uint64_t project_id, const std::string& name, uint64_t check_id = 0, std::string severity = "") {
    AlertRule r;
    r.ProjectID = project_id;
    r.Name = name;
    if (check_id) r.HealthCheckID = check_id;
    r.Severity = std::move(severity);
    EXPECT_TRUE(insertRecord(ctx, db, r));
    return r;
  }

  // Stores rule as changed from the row stored now.
  Status SaveRule(AlertRule& rule) {
    auto repo = NewAlertRuleRepository(db);
    VT_TRY(auto read, repo->GetByID(ctx, rule.ID));
    if (!read) return Fail(NewError("no rule " + std::to_string(rule.ID)));
    return repo->Update(ctx, rule, *read);
  }

  uint64_t Check(uint64_t project_id, const std::string& name) {
    monitoring::HealthCheck hc;
    hc.ProjectID = project_id;
    hc.Name = name;
    hc.CheckType = "http";
    hc.Enabled = true;
    EXPECT_TRUE(db::Insert(ctx, db, hc));
    return hc.ID;
  }

  // A probe result of the check, recorded at `at` (now when zero).
  void Result(uint64_t check_id, const std::string& status, int64_t code = 0, Time at = {}) {
    monitoring::HealthCheckResult r;
    r.HealthCheckID = check_id;
    r.Status = status;
    r.StatusCode = code;
    r.CheckedAt = text::IsZero(at) ? db::detail::NowForWrite() : at;
    EXPECT_TRUE(db::Insert(ctx, db, r));
  }

  AlertEvent Event(uint64_t rule_id, std::string status = kEventFiring, std::optional<Time> fired = std::nullopt) {
    AlertEvent e;
    e.RuleID = rule_id;
    e.Severity = "warning";
    e.Status = std::move(status);
    // An event made here has a firing time even when none is given; canFire applies its cooldown
    // window just to events that have one.
    e.FiredAt = fired ? fired : std::optional<Time>(db::detail::NowForWrite());
    EXPECT_TRUE(insertRecord(ctx, db, e));
    return e;
  }

  Incident IncidentOf(uint64_t project_id, uint64_t rule_id, std::vector<uint64_t> events,
                      std::string status = kIncidentOpen, std::string severity = "warning") {
    Incident i;
    i.ProjectID = project_id;
    i.Title = "t";
    i.Severity = std::move(severity);
    i.Status = std::move(status);
    i.SourceAlertIDs = incidentSourceJSON({.RuleID = rule_id, .EventIDs = std::move(events)});
    EXPECT_TRUE(insertRecord(ctx, db, i));
    return i;
  }

  template <class T>
  T Reread(const T& rec) {
    // The outer value tells whether the query worked, the inner one whether a row was found.
    // Either failure marks the test failed and yields an empty T, so the caller's later
    // comparisons still run without reading a missing row.
    auto again = db::First<T>(ctx, db, "id = ?", {rec.ID});
    EXPECT_TRUE(again && *again);
    return again && *again ? **again : T{};
  }
};

}  // namespace vantri::dorvane::alert::testing
