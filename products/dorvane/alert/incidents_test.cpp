// Incidents gather a rule's events until resolved; silences mute a
// project's rules by matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/ierr/ierr.h"
#include "products/dorvane/alert/alert_testing.h"
#include "products/dorvane/alert/incidents.h"
#include "testing/at_once.h"
#include "testing/must.h"

namespace vantri::dorvane::alert {
namespace {

using vantri::testing::Must;
using namespace std::chrono_literals;

// Joins status and detail into one string, such as "404 alert rule 999 not found", so a single
// comparison covers both. An error that AsQuendel does not recognise falls back to its plain text.
std::string detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? std::to_string(q->Status) + " " + q->Detail : ErrorText(e);
}

class IncidentTest : public testing::AlertTest {
 protected:
  // The base set-up has to run first, because the manager is built from the fixture's db.
  void SetUp() override {
    AlertTest::SetUp();
    incidents.emplace(db, log::Default());
  }
  // Held in an optional because IncidentManager has no default constructor and can only be built
  // during SetUp.
  std::optional<IncidentManager> incidents;
};

// The acknowledgement falls between the opening and the joins on purpose: an acknowledged incident
// still counts as unresolved, so later events must join it and leave its status and acknowledging
// user alone.
TEST_P(IncidentTest, EventsOfARuleJoinItsUnresolvedIncidentAndRaiseItsSeverity) {
  const auto rule = Rule(3, "r");
  auto first = Must(incidents->OpenIncident(ctx, rule.ID, 11, "info"));
  EXPECT_EQ(first.Title, "告警规则「r」触发");
  EXPECT_EQ(first.ProjectID, 3u);
  EXPECT_EQ(first.Status, kIncidentOpen);
  Must(incidents->Acknowledge(ctx, first.ID, "alice"));
  // severity joining -> incident severity after
  struct Case {
    uint64_t event;
    const char* severity;
    const char* want;
  };
  // From "info" (rank 1), "critical" (3) raises the incident. "warning" (2) then ranks below the
  // stored 3 and must leave it at "critical".
  for (const auto& k : {Case{12, "critical", "critical"}, Case{13, "warning", "critical"}}) {
    auto joined = Must(incidents->OpenIncident(ctx, rule.ID, k.event, k.severity));
    EXPECT_EQ(joined.ID, first.ID);
    EXPECT_EQ(joined.Severity, k.want) << k.severity;
  }
  // Reads the row back, so the checks below cover what was stored and not merely what the calls
  // returned.
  const auto stored = Reread(first);
  EXPECT_EQ(stored.Status, kIncidentAcknowledged);
  EXPECT_EQ(stored.AcknowledgedBy, "alice");
  EXPECT_EQ(parseIncidentSource(stored.SourceAlertIDs).EventIDs, (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ(detail(::vantri::testing::MustFail(incidents->OpenIncident(ctx, 999, 1, "info"))), "404 alert rule 999 not found");
}

// Events of one rule joining its open incident at once: every event id
// stays in its sources and the severity is the highest of them.
TEST_P(IncidentTest, EventsJoiningAtOnceAllStay) {
  const auto rule = Rule(2, "r");
  // A lost update shows only under some interleavings, hence many rounds. Losses are counted
  // instead of asserted at once, so the final message tells how often it happened.
  constexpr int kTries = 20, kEvents = 6;
  int lost = 0;
  std::string first;
  for (int t = 0; t < kTries; ++t) {
    // Each round starts from a fresh incident holding event 1 at "info", the lowest named rank, so
    // both the id list and the severity have to change.
    auto inc = IncidentOf(2, rule.ID, {1}, kIncidentOpen, "info");
    ::vantri::testing::AtOnce(kEvents, [&](int i) {
      // The ids run from 100 to 105 and only i == 3 brings "critical". Whichever thread writes
      // last, a "warning" must not overwrite it.
      auto joined = incidents->OpenIncident(ctx, rule.ID, 100 + static_cast<uint64_t>(i), i == 3 ? "critical" : "warning");
      ASSERT_TRUE(joined) << ErrorText(joined.error());
      EXPECT_EQ(joined->ID, inc.ID);
    });
    const auto stored = Reread(inc);
    auto ids = parseIncidentSource(stored.SourceAlertIDs).EventIDs;
    // The order in which the threads join is not fixed, so only the set of ids is compared.
    std::sort(ids.begin(), ids.end());
    if (ids != std::vector<uint64_t>{1, 100, 101, 102, 103, 104, 105} || stored.Severity != "critical") {
      if (first.empty()) first = stored.SourceAlertIDs.Raw() + " " + stored.Severity;
      ++lost;
    }
    // Closes the round's incident. Left unresolved, it would be a second candidate for the same
    // rule, and the next round's events could join it instead of the new one.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE incidents SET status = ? WHERE id = ?", {std::string(kIncidentResolved), inc.ID}));
  }
  EXPECT_EQ(lost, 0) << "of " << kTries << " tries; first " << first;
}

TEST(Severity, RanksDecideAndTiesKeepTheIncidents) {
  struct Case {
    const char *have, *joining, *want;
  };
  // Only "odd" with "strange" shows which argument a tie returns: both rank 0 and the texts
  // differ. "odd" with "info" shows that an unknown severity loses even to the lowest known one.
  for (const auto& k : {Case{"info", "critical", "critical"}, Case{"critical", "warning", "critical"},
                        Case{"odd", "info", "info"}, Case{"odd", "strange", "odd"}, Case{"warning", "warning", "warning"}})
    EXPECT_EQ(maxSeverity(k.have, k.joining), k.want) << k.have << " + " << k.joining;
}

TEST_P(IncidentTest, ResolvingClosesOnlyItsStillFiringEventsAndHappensOnce) {
  const auto rule = Rule(1, "r");
  auto firing = Event(rule.ID);
  auto earlier = Event(rule.ID, kEventResolved);
  // A resolution time an hour back makes an overwrite visible: had Resolve touched the already
  // resolved event, the equality check on ResolvedAt below would fail.
  const Time before = db::detail::NowForWrite() - 1h;
  ASSERT_TRUE(db.Exec(ctx, "UPDATE alert_events SET resolved_at = ? WHERE id = ?", {before, earlier.ID}));
  auto other = Event(rule.ID);  // not in the incident
  // Holds one firing and one already resolved event. The rule's third event stays outside, so
  // resolving by rule instead of by the incident's own ids would be noticed.
  auto inc = IncidentOf(1, rule.ID, {firing.ID, earlier.ID});

  auto done = Must(incidents->Resolve(ctx, inc.ID, "fixed"));
  EXPECT_EQ(done.Status, kIncidentResolved);
  EXPECT_EQ(Reread(inc).ResolutionNote, "fixed");
  EXPECT_EQ(Reread(firing).Status, kEventResolved);
  EXPECT_EQ(*Reread(earlier).ResolvedAt, before);
  EXPECT_EQ(Reread(other).Status, kEventFiring);

  // A second resolution succeeds but changes nothing: the caller gets the first note back, and the
  // stored time stays that of the first call.
  auto again = Must(incidents->Resolve(ctx, inc.ID, "second"));
  EXPECT_EQ(again.ResolutionNote, "fixed");
  EXPECT_EQ(Reread(inc).ResolvedAt, done.ResolvedAt);
  EXPECT_EQ(detail(::vantri::testing::MustFail(incidents->Acknowledge(ctx, inc.ID, "bob"))),
            "400 incident " + std::to_string(inc.ID) + " 已解决，不可确认");
  EXPECT_EQ(detail(::vantri::testing::MustFail(incidents->Investigate(ctx, inc.ID))),
            "400 incident " + std::to_string(inc.ID) + " 已解决，不可调查");
  // The next firing opens a new incident; the resolved one keeps its events.
  auto next = Must(incidents->OpenIncident(ctx, rule.ID, 99, "warning"));
  // Event 99 must appear only in the new incident, so the old one's id list is compared in full.
  EXPECT_NE(next.ID, inc.ID);
  EXPECT_EQ(parseIncidentSource(Reread(inc).SourceAlertIDs).EventIDs, (std::vector<uint64_t>{firing.ID, earlier.ID}));
}

// A resolution or a joining event that waits for another request's
// resolution finds the incident resolved: the first note stays and the
// event opens a new incident.
TEST_P(IncidentTest, ARequestWaitingOnAResolutionFindsTheIncidentResolved) {
  // The scenario needs a second writer parked behind the first one's open transaction.
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "SQLite lets one writer in at a time";
  // Counts the requests now blocked. Postgres reports lock waits itself; otherwise the process
  // list is searched by statement text. The last pattern has no trailing wildcard, so a statement
  // must end in FOR UPDATE. This query ends in a quote mark and therefore does not count itself.
  const std::string waiting = dialect() == db::Dialect::Postgres
                                  ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                  : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE%incidents%' "
                                    "OR INFO LIKE 'SELECT%incidents%FOR UPDATE'";
  const auto rule = Rule(1, "r");
  struct Case {
    const char* name;
    std::function<void(const Incident&)> request;
  } cases[] = {
      {"resolve",
       [&](const Incident& inc) {
         auto second = incidents->Resolve(ctx, inc.ID, "second");
         ASSERT_TRUE(second) << ErrorText(second.error());
         EXPECT_EQ(second->ResolutionNote, "first");
       }},
      {"join",
       [&](const Incident& inc) {
         auto joined = incidents->OpenIncident(ctx, rule.ID, 77, "critical");
         ASSERT_TRUE(joined) << ErrorText(joined.error());
         EXPECT_NE(joined->ID, inc.ID);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inc = IncidentOf(1, rule.ID, {5});
    // Declared outside the transaction so that it can be joined after the commit. Joining inside
    // would deadlock: the request waits for the row lock which the transaction still holds.
    std::thread other;
    auto first = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
      // The uncommitted update holds the row's lock until the callback returns, which is what
      // makes the request started next wait.
      VT_CHECK(tx.Exec(ctx, "UPDATE incidents SET status = ?, resolution_note = ? WHERE id = ?",
                       {std::string(kIncidentResolved), std::string("first"), inc.ID}));
      other = std::thread([&] { tc.request(inc); });
      // Polls through db, not tx, for at least 30 s (3000 times 10 ms). Returning success as soon
      // as a waiter shows up commits the resolution and lets the request go on.
      for (int i = 0; i < 3000; ++i) {
        auto n = db.QueryRow(ctx, waiting, {});
        if (n && db::ToInt((*n)[0]).value_or(0) > 0) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Failing ends the transaction without the resolution, which also frees the request, so the
      // join below can still finish.
      return Fail(NewError("the request never waited for the resolution"));
    });
    // The thread does not exist if the update itself failed. The join must come before the
    // assertion, which returns on failure: destroying a joinable thread ends the process.
    if (other.joinable()) other.join();
    ASSERT_TRUE(first) << ErrorText(first.error());
    const auto stored = Reread(inc);
    EXPECT_EQ(stored.Status, kIncidentResolved);
    EXPECT_EQ(stored.ResolutionNote, "first");
    // The late "critical" and event 77 must leave no trace here, as they belong to the incident
    // opened for them.
    EXPECT_EQ(stored.Severity, "warning");
    EXPECT_EQ(parseIncidentSource(stored.SourceAlertIDs).EventIDs, (std::vector<uint64_t>{5}));
  }
}

// Investigating twice is accepted and keeps the status. Acknowledging is not limited to open
// incidents, so it takes an investigating one back to acknowledged.
TEST_P(IncidentTest, AcknowledgingAnInvestigatedIncidentMovesItBack) {
  auto inc = IncidentOf(1, 1, {1});
  EXPECT_EQ(Must(incidents->Investigate(ctx, inc.ID)).Status, kIncidentInvestigating);
  EXPECT_EQ(Must(incidents->Investigate(ctx, inc.ID)).Status, kIncidentInvestigating);
  EXPECT_EQ(Must(incidents->Acknowledge(ctx, inc.ID, "carol")).Status, kIncidentAcknowledged);
  EXPECT_EQ(detail(::vantri::testing::MustFail(incidents->Investigate(ctx, 12345))), "404 incident 12345 not found");
}

TEST(SilenceMatcher, MatchesByProjectRuleAndSeverity) {
  struct Case {
    std::string matcher;
    uint64_t project, rule;
    const char* severity;
    bool want;
  };
  // A key of the wrong type is ignored, not refused: the text "7" also lets rule 8 match. A
  // fractional 7.9 matches rule 7. Severity is compared with case, and when both keys are present
  // both must match.
  const Case cases[] = {
      {"", 1, 7, "info", true},
      {"{}", 1, 7, "info", true},
      {"{}", 2, 7, "info", false},
      {R"({"rule_id":7})", 1, 7, "info", true},
      {R"({"rule_id":7})", 1, 8, "info", false},
      {R"({"rule_id":7.9})", 1, 7, "info", true},
      {R"({"rule_id":"7"})", 1, 8, "info", true},
      {R"({"severity":"critical"})", 1, 8, "critical", true},
      {R"({"severity":"critical"})", 1, 8, "Critical", false},
      {R"({"rule_id":7,"severity":"info"})", 1, 7, "warning", false},
      {R"({"rule_id":7,"severity":"info"})", 1, 7, "info", true},
  };
  for (const auto& k : cases) {
    Silence s{.ProjectID = 1, .Matcher = Must(JSON::Parse(k.matcher))};
    EXPECT_EQ(Must(matchSilence(s, k.project, k.rule, k.severity)), k.want) << k.matcher << " rule " << k.rule;
  }
  // An array is valid JSON, so parsing succeeds and the refusal has to come from matchSilence.
  Silence bad{.ProjectID = 1, .Matcher = Must(JSON::Parse("[1]"))};
  auto err = matchSilence(bad, 1, 1, "info");
  ASSERT_FALSE(err);
  EXPECT_TRUE(detail(err.error()).starts_with("400 解析静默匹配器失败: ")) << detail(err.error());
}

TEST_P(IncidentTest, SilencesAreCheckedBeforeTheyAreStoredAndMuteWhileActive) {
  SilenceManager silences(db, log::Default());
  const Time t = db::detail::NowForWrite();
  struct Case {
    std::string name;
    Time from, to;
    const char* want;
  };
  // A name of blanks alone counts as empty, and a window whose end equals its start is refused:
  // the end must be strictly later.
  for (const auto& k : {Case{"  ", t, t + 1h, "400 静默名称不能为空"}, Case{"w", t, t, "400 静默结束时间须晚于开始时间"}}) {
    Silence s{.ProjectID = 1, .Name = k.name, .StartsAt = k.from, .EndsAt = k.to};
    auto st = silences.Create(ctx, &s);
    ASSERT_FALSE(st);
    EXPECT_EQ(detail(st.error()), k.want);
  }
  EXPECT_EQ(detail(::vantri::testing::MustFail(silences.Create(ctx, nullptr))), "400 静默不能为空");

  // Starting a minute in the past makes the silence active at once. The name is checked for blanks
  // but stored untrimmed, as the reread shows.
  Silence s{.ProjectID = 1, .Name = " w ", .StartsAt = t - 1min, .EndsAt = t + 1h,
            .Matcher = Must(JSON::Parse(R"({"severity":"critical"})"))};
  ASSERT_TRUE(silences.Create(ctx, &s));
  EXPECT_EQ(Reread(s).CreatedBy, "system");
  EXPECT_EQ(Reread(s).Name, " w ");
  EXPECT_TRUE(Must(silences.IsSilenced(ctx, 1, 4, "critical")));
  EXPECT_FALSE(Must(silences.IsSilenced(ctx, 1, 4, "warning")));
  // Project 0 is no wildcard here, unlike in List, where it selects the silences of every project.
  EXPECT_FALSE(Must(silences.IsSilenced(ctx, 0, 4, "critical")));
  // An unreadable matcher tried first fails the question.
  Silence bad{.ProjectID = 1, .Name = "bad", .StartsAt = t - 1min, .EndsAt = t + 1h};
  ASSERT_TRUE(silences.Create(ctx, &bad));
  // The broken matcher is written by SQL after a normal Create, so the silence is active and only
  // its matcher is unreadable.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE silences SET matcher = ? WHERE id = ?", {"\"text\"", bad.ID}));
  EXPECT_TRUE(Must(silences.IsSilenced(ctx, 1, 4, "critical")));  // the earlier one matches first
  // Tests the Result, not the answer: the first silence does not match "warning", so the
  // unreadable one is tried and the call fails instead of answering false.
  EXPECT_FALSE(silences.IsSilenced(ctx, 1, 4, "warning"));
  ASSERT_TRUE(silences.Delete(ctx, s.ID));
  EXPECT_EQ(detail(::vantri::testing::MustFail(silences.Delete(ctx, s.ID))), "404 silence " + std::to_string(s.ID) + " not found");
}

// Runs the TEST_P cases against the database dialects. The plain TEST cases need no database.
VT_INSTANTIATE_DIALECTS(IncidentTest);

}  // namespace
}  // namespace vantri::dorvane::alert
