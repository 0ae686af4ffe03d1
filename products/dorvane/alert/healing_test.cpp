// Self-healing: one record per enabled policy and incident, the limit of
// successful runs, approval and denial from "pending_approval" only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ierr/ierr.h"
#include "products/dorvane/alert/alert_testing.h"
#include "products/dorvane/alert/healing.h"
#include "testing/must.h"

namespace vantri::dorvane::alert {
namespace {

using vantri::testing::Must;
using testing::fakeExecutor;

// Runs SelfHealing against a real schema with a fake executor whose fail flag, call count and last
// project the tests set or read.
class HealingTest : public testing::AlertTest {
 protected:
  // Stores a "restart" policy in project 4; by default it needs no approval and allows one
  // successful run.
  SelfHealingPolicy Policy(uint64_t rule_id, const std::string& name, bool approval = false, int64_t max = 1,
                           bool enabled = true) {
    SelfHealingPolicy p{.ProjectID = 4,
                        .Name = name,
                        .TriggerRuleID = rule_id,
                        .ActionType = "restart",
                        .ActionTarget = "edge-1",
                        .MaxAutoAttempts = max,
                        .RequiresApproval = approval,
                        .Enabled = enabled};
    EXPECT_TRUE(insertRecord(ctx, db, p));
    // A limit of zero or less is written by its own UPDATE, so the row holds exactly that value
    // whatever the insert stored.
    if (max <= 0) {
      EXPECT_TRUE(db.Exec(ctx, "UPDATE self_healing_policies SET max_auto_attempts = ? WHERE id = ?", {max, p.ID}));
      p.MaxAutoAttempts = max;
    }
    return p;
  }
  // Ordered by id, so an index follows creation order and back() is the newest record.
  std::vector<HealingHistory> History() {
    return Must(db::Find<HealingHistory>(ctx, db, "", {}, {.order_by = "id"}));
  }
  std::shared_ptr<fakeExecutor> exec = std::make_shared<fakeExecutor>();
};

// Of four policies only "a" and "b" qualify for rule 9, giving two records for incident 100.
// Incident 101 adds one more, for "b" alone, which makes three.
TEST_P(HealingTest, EachEnabledPolicyActsOncePerIncidentWithinItsLimit) {
  SelfHealing heal(db, exec, log::Default());
  const auto a = Policy(9, "a");
  const auto b = Policy(9, "b", false, 0);  // unlimited
  Policy(9, "off", false, 1, false);
  Policy(8, "other-rule");
  AlertEvent ev{.RuleID = 9};

  ASSERT_TRUE(heal.MaybeHeal(ctx, 100, ev));
  auto h = History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].PolicyID, a.ID);
  EXPECT_EQ(h[1].PolicyID, b.ID);
  for (const auto& row : h) {
    EXPECT_EQ(row.Status, kHealSuccess);
    EXPECT_EQ(Must(json::Parse(row.Result.Raw()))["task_id"], 42);
  }
  // Policy() stores project 4, and the event carries no project, so this shows that execute took
  // it from the policy.
  EXPECT_EQ(exec->last_project, 4u);
  // "a" has used its one successful run, on any incident; "b" goes on.
  ASSERT_TRUE(heal.MaybeHeal(ctx, 101, ev));
  h = History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].PolicyID, b.ID);
}

// Both calls use incident 100 and a limit of 1. The second still runs because a failed record is
// neither active nor counted as a success.
TEST_P(HealingTest, AFailedRunIsRecordedAndDoesNotCountTowardTheLimit) {
  SelfHealing heal(db, exec, log::Default());
  Policy(9, "a");
  exec->fail = true;
  // The call succeeds although the action fails, as the failure lives in the record only.
  ASSERT_TRUE(heal.MaybeHeal(ctx, 100, AlertEvent{.RuleID = 9}));
  exec->fail = false;
  ASSERT_TRUE(heal.MaybeHeal(ctx, 100, AlertEvent{.RuleID = 9}));
  auto h = History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Status, kHealFailed);
  EXPECT_EQ(Must(json::Parse(h[0].Result.Raw()))["error"], "agent unreachable");
  EXPECT_EQ(h[1].Status, kHealSuccess);

  // Rule 7 keeps this policy apart from the one above; without an executor the record must still
  // end as failed.
  SelfHealing none(db, nullptr, log::Default());
  Policy(7, "n");
  ASSERT_TRUE(none.MaybeHeal(ctx, 200, AlertEvent{.RuleID = 7}));
  EXPECT_EQ(History().back().Status, kHealFailed);
  EXPECT_EQ(Must(json::Parse(History().back().Result.Raw()))["error"], "未注入 ActionExecutor，无法执行自愈动作");
}

TEST_P(HealingTest, APendingRecordWaitsAndBlocksASecondOneForTheIncident) {
  SelfHealing heal(db, exec, log::Default());
  Policy(9, "gate", true);
  ASSERT_TRUE(heal.MaybeHeal(ctx, 100, AlertEvent{.RuleID = 9}));
  // The repeat finds the pending record active for the incident and creates nothing.
  ASSERT_TRUE(heal.MaybeHeal(ctx, 100, AlertEvent{.RuleID = 9}));
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Status, kHealPending);
  EXPECT_EQ(exec->calls, 0);

  ASSERT_TRUE(heal.Approve(ctx, h[0].ID, "alice"));
  const auto done = History()[0];
  EXPECT_EQ(done.Status, kHealSuccess);
  // Keys from the approval and from the executor must both survive the merge.
  const Json result = Must(json::Parse(done.Result.Raw()));
  EXPECT_EQ(result["approved_by"], "alice");
  EXPECT_TRUE(result.contains("approved_at"));
  EXPECT_EQ(result["task_id"], 42);
}

TEST_P(HealingTest, DecisionsAreTakenOnlyFromPendingApproval) {
  SelfHealing heal(db, exec, log::Default());
  // Limit 0 keeps the success count out of this test.
  Policy(9, "gate", true, 0);
  ASSERT_TRUE(heal.MaybeHeal(ctx, 100, AlertEvent{.RuleID = 9}));
  const auto id = History()[0].ID;
  ASSERT_TRUE(heal.Deny(ctx, id, "bob"));
  EXPECT_EQ(History()[0].Status, kHealDenied);
  EXPECT_EQ(Must(json::Parse(History()[0].Result.Raw()))["denied_by"], "bob");
  EXPECT_EQ(exec->calls, 0);
  // Once denied, a record refuses a second denial as well as an approval.
  for (bool approve : {true, false}) {
    auto st = approve ? heal.Approve(ctx, id, "x") : heal.Deny(ctx, id, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(ierr::AsQuendel(st.error())->Detail,
              "healing history " + std::to_string(id) + " 状态非待审批（当前 denied）");
  }
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(heal.Approve(ctx, 777, "x")))->Detail, "healing history 777 not found");
}

// Five incidents give five pending records and ten approvals, of which five may win. Counting the
// executor's calls as well shows that a refused approval ran nothing.
TEST_P(HealingTest, OfTwoSimultaneousApprovalsOnlyOneRunsTheAction) {
  SelfHealing heal(db, exec, log::Default());
  Policy(9, "gate", true, 0);
  for (uint64_t inc = 1; inc <= 5; ++inc) ASSERT_TRUE(heal.MaybeHeal(ctx, inc, AlertEvent{.RuleID = 9}));
  for (const auto& h : History()) {
    std::atomic<int> ok{0};
    std::vector<std::jthread> deciders;
    for (int i = 0; i < 2; ++i)
      deciders.emplace_back([&] {
        // The loser is refused either by the early status check or by the update that moves no
        // row; both count as an error here.
        if (heal.Approve(ctx, h.ID, "u")) ++ok;
      });
    // Destroying a jthread joins it, so both approvals are over before ok is read.
    deciders.clear();
    EXPECT_EQ(ok, 1) << h.ID;
  }
  EXPECT_EQ(exec->calls, 5);
}

TEST(MergeResult, KeysOfTheNextReplaceThoseOfAnObjectBefore) {
  struct Case {
    std::string prev;
    Json next;
    std::string want;
  };
  // Empty text, an array and null all count as an empty object before the merge; the second case
  // shows a key replaced while its neighbour stays.
  const Case cases[] = {
      {"", Json{{"a", 1}}, R"({"a":1})"},
      {R"({"a":1,"b":2})", Json{{"a", 3}}, R"({"a":3,"b":2})"},
      {"[1]", Json{{"a", 1}}, R"({"a":1})"},
      {"null", Json::object(), "{}"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(mergeResult(Must(JSON::Parse(k.prev)), k.next).Raw(), k.want) << k.prev;
}

// The TEST_P cases above run only through this instantiation; MergeResult is a plain TEST and
// needs none.
VT_INSTANTIATE_DIALECTS(HealingTest);

}  // namespace
}  // namespace vantri::dorvane::alert
