/*
 * Runs the quality service against a live database, once for each dialect the closing macro
 * supplies. The fixture seeds one pipeline and one object type, so that rule scopes resolve, and
 * the tests then drive rule checks, rule storage and the issue life cycle through the service.
 * Checks are given rules built in memory, while the storage tests create theirs through
 * CreateRule. The last tests put two threads on one row, to show that the outcome rests on the
 * conditions in the SQL writes and not on what a caller read earlier.
 */
#include "products/caldrin/pipeline/quality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "platform/db/crud.h"
#include "testing/poll.h"
#include "products/caldrin/pipeline/test_util.h"

namespace vantri::caldrin::pipeline {
namespace {

class QualityTest : public PipelineDBTest {
 protected:
  // A fatal assertion or skip in the base SetUp ends only that function, so its outcome is tested
  // here before db is used.
  void SetUp() override {
    PipelineDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc = NewQualityService(db);
    // The object scope check needs this table. With its single row, scope id 5 exists and 99 does
    // not.
    Exec("CREATE TABLE ontology_object_types (id integer PRIMARY KEY, name varchar(64))");
    Exec("INSERT INTO ontology_object_types (id, name) VALUES (5, 'customer')");
    // Insert fills in p.ID, which becomes the scope id that the pipeline rules refer to.
    PipelineDefinition p{.Name = "p", .SourceConnectorID = 1};
    ASSERT_TRUE(db::Insert(ctx, db, p));
    pipeline_id = p.ID;
  }

  // Builds a rule without storing it. CheckQuality works from the value it is given, so ID 9 needs
  // no row and merely has to come back in the result.
  DataQualityRule Rule(std::string type, RuleConfig cfg) {
    return DataQualityRule{.ID = 9, .Name = "r", .ScopeType = "pipeline", .ScopeID = pipeline_id,
                           .RuleType = std::move(type), .RuleConfig = json::Write(ToJson(cfg))};
  }

  std::shared_ptr<QualityService> svc;
  uint64_t pipeline_id = 0;
};

TEST_P(QualityTest, ChecksEachRuleTypeOnTheTable) {
  // Five rows: three share the key 'a' and two have a null code. The ref_id values 1 to 4 and one
  // null serve the referential case.
  Exec("CREATE TABLE v (code varchar(16), ref_id integer)");
  Exec("INSERT INTO v (code, ref_id) VALUES ('a', 1), ('a', 2), ('a', 3), (NULL, 4), (NULL, NULL)");
  Exec("CREATE TABLE refs (id integer)");
  // The null is deliberate. In SQL, NOT IN over a list that holds a null is never true, so a check
  // built that way would find 0 failures here instead of 2.
  Exec("INSERT INTO refs (id) VALUES (1), (2), (NULL)");
  struct Case {
    std::string name, type;
    RuleConfig cfg;
    // Expected failures out of 5 rows. For "unique" each key keeps one row: 'a' has 2 too many and
    // null has 1, which makes 3. "format" passes over nulls, so the anchored pattern fails only
    // the three 'a' rows. "referential" fails 3 and 4 but not the null.
    int64_t failed;
    // For "unique" the sample holds keys and not rows, hence 2 entries for 3 failures.
    size_t sample;
  } cases[] = {
      {"nulls", "null", {.Column = "code"}, 2, 2},
      {"unique with nulls sharing a key", "unique", {.Column = "code"}, 3, 2},
      {"format anywhere", "format", {.Column = "code", .FormatRegex = "[a-z]"}, 0, 0},
      {"format anchored", "format", {.Column = "code", .FormatRegex = "^[0-9]+$"}, 3, 3},
      {"referential", "referential",
       {.Column = "ref_id", .Referential = ReferentialConfig{.RefTable = "refs", .RefColumn = "id"}}, 2, 2},
      {"bracketed names", "null", {.Column = "[code]"}, 2, 2},
  };
  for (const auto& c : cases) {
    auto res = Must(svc->CheckQuality(ctx, Rule(c.type, c.cfg), *Source(), "v"));
    EXPECT_EQ(res.Total, 5) << c.name;
    EXPECT_EQ(res.Failed, c.failed) << c.name;
    // Rows a rule passes over count as passed: the anchored format case gives 5 - 3 = 2, and those
    // two are the null codes.
    EXPECT_EQ(res.Passed, 5 - c.failed) << c.name;
    EXPECT_EQ(res.Sample.size(), c.sample) << c.name;
    EXPECT_EQ(res.RuleID, 9u);
  }
  auto nulls = Must(svc->CheckQuality(ctx, Rule("null", {.Column = "code"}), *Source(), "v"));
  EXPECT_TRUE(std::all_of(nulls.Sample.begin(), nulls.Sample.end(), [](const Json& v) { return v.is_null(); }));
  auto unique = Must(svc->CheckQuality(ctx, Rule("unique", {.Column = "code"}), *Source(), "v"));
  std::vector<Json> keys = unique.Sample;
  // The order of the sample is left open, so it is sorted before the comparison; '<' sorts ahead
  // of 'a'.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<Json>{"<NULL>", "a"}));
}

// Twelve failing rows exceed the sample limit of ten: Failed still reports all 12, Sample stops at
// 10, and Passed is 12 - 12 = 0.
TEST_P(QualityTest, SampleIsCappedAndPassedNeverNegative) {
  Exec("CREATE TABLE big (x integer)");
  for (int i = 0; i < 12; ++i) Exec("INSERT INTO big (x) VALUES (NULL)");
  auto res = Must(svc->CheckQuality(ctx, Rule("null", {.Column = "x"}), *Source(), "big"));
  EXPECT_EQ(res.Failed, 12);
  EXPECT_EQ(res.Sample.size(), 10u);
  EXPECT_EQ(res.Passed, 0);
}

TEST_P(QualityTest, RefusesWithoutSendingAStatement) {
  Exec("CREATE TABLE v (code varchar(16))");
  // Wraps the source connector and counts statements, which lets the test prove that a refusal
  // comes before the table is touched.
  auto conn = std::make_shared<countingConnector>(Source());
  struct Case {
    DataQualityRule rule;
    std::string table, want;
  } cases[] = {
      {Rule("null", {.Column = "code; DROP TABLE v"}), "v", "INVALID_REQUEST"},
      {Rule("null", {.Column = "a b"}), "v", "INVALID_REQUEST"},
      {Rule("referential", {.Column = "code", .Referential = ReferentialConfig{.RefTable = "x'", .RefColumn = "id"}}),
       "v", "INVALID_REQUEST"},
      {Rule("null", {.Column = " "}), "v", "INVALID_REQUEST: rule \"r\" missing rule_config.column"},
      {DataQualityRule{.Name = "r", .RuleType = "null", .RuleConfig = "{"}, "v", "INVALID_REQUEST: rule \"r\" invalid rule_config"},
  };
  // Compared by prefix, because some cases fix only the error code and others the start of the
  // message too.
  for (const auto& c : cases) {
    auto res = svc->CheckQuality(ctx, c.rule, *conn, c.table);
    EXPECT_TRUE(Refusal(res).starts_with(c.want)) << Refusal(res) << " " << c.rule.RuleConfig;
  }
  // An empty table name yields zero counts.
  auto empty = Must(svc->CheckQuality(ctx, Rule("null", {.Column = "code"}), *conn, ""));
  EXPECT_EQ(empty.Total + empty.Failed, 0);
  // Has to be read before the next check, which does reach the database to learn that the column
  // is missing.
  EXPECT_EQ(conn->statements, 0);
  // A missing column is the database's error.
  EXPECT_FALSE(svc->CheckQuality(ctx, Rule("null", {.Column = "nope"}), *conn, "v"));
  // CreateRule would refuse this type, but a rule built in memory bypasses it, so the check has to
  // refuse the type by itself.
  EXPECT_EQ(Refusal(svc->CheckQuality(ctx, Rule("range", {.Column = "code"}), *conn, "v")),
            "INVALID_REQUEST: rule \"r\" unsupported rule_type \"range\"");
}

TEST_P(QualityTest, CreateRuleRefusesInOrder) {
  // A request that is valid as it stands, so each case fails only for what its change breaks.
  auto base = [&] {
    return CreateRuleRequest{.Name = "n", .ScopeType = "pipeline", .ScopeID = pipeline_id, .RuleType = "null",
                             .Config = {.Column = "c"}};
  };
  // Two cases break two things at once to pin the order: a blank name is reported before a zero
  // scope_id, and a zero scope_id before an unknown rule_type. Scope types and severities are
  // matched by exact case.
  struct Case {
    std::function<void(CreateRuleRequest&)> change;
    std::string want;
  } cases[] = {
      {[](auto& r) { r.Name = " ", r.ScopeID = 0; }, "VALIDATION_ERROR: rule name is required"},
      {[](auto& r) { r.ScopeType = "Object"; }, "VALIDATION_ERROR: unsupported scope_type \"Object\""},
      {[](auto& r) { r.ScopeID = 0, r.RuleType = "x"; }, "VALIDATION_ERROR: rule scope_id is required"},
      {[](auto& r) { r.ScopeType = "object", r.ScopeID = 99; }, "NOT_FOUND: object scope 99 not found"},
      {[](auto& r) { r.ScopeID = 99; }, "NOT_FOUND: pipeline scope 99 not found"},
      {[](auto& r) { r.RuleType = "range"; }, "VALIDATION_ERROR: unsupported rule_type \"range\""},
      {[](auto& r) { r.Config.Column = " "; }, "VALIDATION_ERROR: rule_config.column is required"},
      {[](auto& r) { r.RuleType = "format"; }, "VALIDATION_ERROR: format rule requires rule_config.format_regex"},
      {[](auto& r) { r.RuleType = "format", r.Config.FormatRegex = "(a"; },
       "VALIDATION_ERROR: invalid format_regex: missing ): (a"},
      {[](auto& r) { r.RuleType = "referential"; },
       "VALIDATION_ERROR: referential rule requires rule_config.referential{ref_table, ref_column}"},
      {[](auto& r) { r.Severity = "WARNING"; }, "VALIDATION_ERROR: unsupported severity \"WARNING\""},
  };
  for (const auto& c : cases) {
    auto req = base();
    c.change(req);
    EXPECT_EQ(Refusal(svc->CreateRule(ctx, req)), c.want);
  }
  // Column names that are not plain identifiers are refused when the rule is created. In "a.1" it
  // is the part after the dot, starting with a digit, that is not one.
  for (const char* col : {"a b", "a'b", "a;b", "a.1"}) {
    auto req = base();
    req.Config.Column = col;
    EXPECT_TRUE(Refusal(svc->CreateRule(ctx, req)).starts_with("VALIDATION_ERROR")) << col;
  }
  // No refusal from either loop may leave a row behind.
  EXPECT_TRUE(Must(svc->ListRules(ctx, "", 0)).empty());

  auto req = base();
  req.ScopeType = "object";
  req.ScopeID = 5;
  // An explicit false has to survive; the optional keeps it apart from a request that does not
  // mention the switch. Severity is left empty here and is stored as "warning".
  req.Enabled = false;
  const uint64_t id = Must(svc->CreateRule(ctx, req));
  auto rule = Must(svc->GetRule(ctx, id));
  EXPECT_EQ(rule.Severity, "warning");
  EXPECT_FALSE(rule.Enabled);
  EXPECT_EQ(Must(DecodeRuleConfig(rule.RuleConfig)).Column, "c");
}

TEST_P(QualityTest, UpdateListDeleteAndEnable) {
  const uint64_t a = Must(svc->CreateRule(ctx, {.Name = "a", .ScopeType = "pipeline", .ScopeID = pipeline_id,
                                                .RuleType = "format", .Config = {.Column = "c", .FormatRegex = "x"}}));
  const uint64_t b = Must(svc->CreateRule(
      ctx, {.Name = "b", .ScopeType = "object", .ScopeID = 5, .RuleType = "null", .Config = {.Column = "c"}}));
  EXPECT_EQ(Refusal(svc->UpdateRule(ctx, a, {})), "VALIDATION_ERROR: no updatable field provided");
  // The new configuration is judged by the stored rule type, since an update cannot change the
  // type. It replaces the old one whole: the stored regex "x" does not fill the gap.
  EXPECT_EQ(Refusal(svc->UpdateRule(ctx, a, {.Config = RuleConfig{.Column = "c"}})),
            "VALIDATION_ERROR: format rule requires rule_config.format_regex");
  EXPECT_EQ(Refusal(svc->UpdateRule(ctx, a, {.Name = std::string(" ")})), "VALIDATION_ERROR: rule name cannot be empty");
  EXPECT_EQ(Refusal(svc->UpdateRule(ctx, 404, {.Name = std::string("x")})), "NOT_FOUND: quality rule 404 not found");
  // Name and severity are trimmed before they are checked and stored, so " error " is accepted as
  // "error".
  auto updated = Must(svc->UpdateRule(ctx, a, {.Name = std::string(" a2 "), .Severity = std::string(" error ")}));
  EXPECT_EQ(updated.Name, "a2");
  EXPECT_EQ(updated.Severity, "error");
  // A field left out of the update keeps its stored value, and the refused updates above changed
  // nothing.
  EXPECT_EQ(Must(DecodeRuleConfig(updated.RuleConfig)).FormatRegex, "x");

  auto ids = [](const std::vector<DataQualityRule>& rules) {
    std::vector<uint64_t> out;
    for (const auto& r : rules) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(Must(svc->ListRules(ctx, "", 0))), (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(ids(Must(svc->ListRules(ctx, "object", 0))), (std::vector<uint64_t>{b}));
  // An empty scope type is a real filter value here and matches no rule, whereas ListRules takes
  // it as no filter and returns both.
  EXPECT_TRUE(Must(svc->ListRulesByScope(ctx, "", 0)).empty());
  EXPECT_EQ(ids(Must(svc->ListRulesByScope(ctx, "pipeline", pipeline_id))), (std::vector<uint64_t>{a}));

  ASSERT_TRUE(svc->EnableDisable(ctx, a, false));
  EXPECT_FALSE(Must(svc->GetRule(ctx, a)).Enabled);
  ASSERT_TRUE(svc->DeleteRule(ctx, b));
  EXPECT_EQ(Refusal(svc->DeleteRule(ctx, b)), "NOT_FOUND: quality rule " + std::to_string(b) + " not found");
}

// Switching a rule writes `enabled` only: a change or delete racing it
// stays done, and a deleted rule does not come back.
TEST_P(QualityTest, SwitchingARuleRacesNoOtherWrite) {
  int revived = 0, lost = 0;
  for (int i = 0; i < 60; ++i) {
    const uint64_t id = Must(svc->CreateRule(ctx, {.Name = "r" + std::to_string(i), .ScopeType = "pipeline",
                                                   .ScopeID = pipeline_id, .RuleType = "null",
                                                   .Config = {.Column = "c"}}));
    // Releases both threads together, so that their writes have a chance to overlap in each of the
    // 60 rounds.
    std::barrier go(2);
    const bool deleting = i % 2 == 0;
    // The results are dropped, because either order is legitimate: the switch may find the rule
    // already deleted. Only the row left behind is judged.
    std::thread other([&] {
      go.arrive_and_wait();
      if (deleting) (void)svc->DeleteRule(ctx, id);
      else (void)svc->UpdateRule(ctx, id, {.Severity = std::string("error")});
    });
    go.arrive_and_wait();
    (void)svc->EnableDisable(ctx, id, false);
    // The join precedes the fatal assertion below, because returning with a joinable thread would
    // end the process.
    other.join();
    // The outer result says whether the query worked and the inner optional whether a row exists,
    // so a failed read cannot pass for a deleted rule.
    auto rule = db::First<DataQualityRule>(ctx, db, "id = ?", {static_cast<int64_t>(id)});
    ASSERT_TRUE(rule);
    if (deleting && *rule) ++revived;
    // If the switch wrote back a whole row it had read earlier, the old severity would return and
    // be counted here.
    if (!deleting && (!*rule || (*rule)->Severity != "error")) ++lost;
  }
  EXPECT_EQ(revived, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(Refusal(svc->EnableDisable(ctx, 999, true)), "NOT_FOUND: quality rule 999 not found");
}

TEST_P(QualityTest, IssueLifecycle) {
  // Rule 3 is not stored; filing an issue takes the rule's id from the value and needs no row.
  DataQualityRule rule{.ID = 3, .Name = "r"};
  ASSERT_TRUE(svc->CreateIssue(ctx, rule, "t", {.Failed = 2, .Sample = {nullptr, nullptr}}));
  // A result with no failures still files an issue, and its empty sample is stored as null, not as
  // an empty array.
  ASSERT_TRUE(svc->CreateIssue(ctx, rule, "t", {.Failed = 0}));
  auto issues = Must(svc->ListIssues(ctx, ""));
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_GT(issues[0].ID, issues[1].ID);
  EXPECT_EQ(Must(json::Parse(issues[1].AffectedRows)), (Json{{"count", 2}, {"sample", {nullptr, nullptr}}}));
  EXPECT_EQ(Must(json::Parse(issues[0].AffectedRows)), (Json{{"count", 0}, {"sample", nullptr}}));
  const uint64_t older = issues[1].ID, newer = issues[0].ID;

  ASSERT_TRUE(svc->AcknowledgeIssue(ctx, older));
  EXPECT_EQ(Refusal(svc->AcknowledgeIssue(ctx, older)),
            "INVALID_REQUEST: issue " + std::to_string(older) + " is not open (current status \"acknowledged\")");
  ASSERT_TRUE(svc->FixIssue(ctx, older));
  ASSERT_TRUE(svc->FixIssue(ctx, newer));  // open straight to fixed
  EXPECT_EQ(Refusal(svc->FixIssue(ctx, newer)), "INVALID_REQUEST: issue " + std::to_string(newer) + " is already fixed");
  EXPECT_EQ(Refusal(svc->AcknowledgeIssue(ctx, newer)),
            "INVALID_REQUEST: issue " + std::to_string(newer) + " is not open (current status \"fixed\")");
  EXPECT_EQ(Refusal(svc->FixIssue(ctx, 999)), "NOT_FOUND: quality issue 999 not found");
  EXPECT_EQ(Must(svc->ListIssues(ctx, "fixed")).size(), 2u);
  EXPECT_TRUE(Must(svc->ListIssues(ctx, "Open")).empty());
}

// Two changes of one issue at once: of two fixes exactly one succeeds; an
// acknowledgement racing a fix never undoes it.
TEST_P(QualityTest, RacingChangesOfAnIssueLeaveOneWinner) {
  DataQualityRule rule{.ID = 3, .Name = "r"};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(svc->CreateIssue(ctx, rule, "t", {.Failed = 1}));
    // The list is newest first, so the first entry is the issue just created.
    const uint64_t id = Must(svc->ListIssues(ctx, ""))[0].ID;
    const bool both_fix = i % 2 == 0;
    std::barrier go(2);
    // Written by the other thread and read only after the join, so it needs no lock.
    Status other_done;
    std::thread other([&] {
      go.arrive_and_wait();
      other_done = both_fix ? svc->FixIssue(ctx, id) : svc->AcknowledgeIssue(ctx, id);
    });
    go.arrive_and_wait();
    const Status fixed = svc->FixIssue(ctx, id);
    other.join();
    // Both orders end in "fixed": an acknowledgement that comes first is followed by the fix, and
    // one that comes second finds the issue no longer open and is refused.
    EXPECT_EQ(Must(svc->GetIssue(ctx, id)).Status, "fixed") << i;
    // Adding the two outcomes as 0 or 1 rules out both a double success and a double failure.
    if (both_fix) EXPECT_EQ(static_cast<int>(bool(fixed)) + static_cast<int>(bool(other_done)), 1) << i;
    else EXPECT_TRUE(fixed) << i << " " << ErrorText(fixed.error());
  }
}

// Two fixes that both read the issue open before either writes: a lock
// held by a third transaction keeps both writes waiting until both have
// read, so the status condition alone decides that one of them loses.
TEST_P(QualityTest, TwoFixesThatBothReadTheIssueOpenLeaveOneWinner) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "no view of waiting writers on SQLite";
  DataQualityRule rule{.ID = 3, .Name = "r"};
  ASSERT_TRUE(svc->CreateIssue(ctx, rule, "t", {.Failed = 1}));
  const uint64_t id = Must(svc->ListIssues(ctx, ""))[0].ID;
  auto holder = Must(db.Begin(ctx));
  // Setting the column to itself changes no data but locks the row until the transaction ends.
  // Other sessions still read the issue as open, while their updates wait.
  ASSERT_TRUE(holder.Exec(ctx, "UPDATE data_quality_issues SET updated_at = updated_at WHERE id = ?",
                          {static_cast<int64_t>(id)}));
  Status first, second;
  std::thread a([&] { first = svc->FixIssue(ctx, id); });
  std::thread b([&] { second = svc->FixIssue(ctx, id); });
  // Counts the sessions stuck on the fix statement. The pattern is anchored at UPDATE, so this
  // SELECT does not count itself; the doubled quotes are SQL's escape for a single one.
  const std::string waiting =
      dialect() == db::Dialect::Postgres
          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
            "'UPDATE data_quality_issues SET status = ''fixed''%'"
          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
            "'UPDATE data_quality_issues SET status = ''fixed''%'";
  // Keeps the last poll for the failure message: -1 means no poll ran, -2 a count that was not an
  // integer, -3 a failed query.
  int64_t seen = -1;
  const bool both_wait = vantri::testing::Eventually([&] {
    auto n = db.QueryRow(ctx, waiting);
    seen = n ? db::ToInt((*n)[0]).value_or(-2) : -3;
    return seen == 2;
  });
  // Frees the row before the polling result is asserted. Otherwise a timed-out poll would leave
  // both threads blocked on the lock and still unjoined.
  ASSERT_TRUE(holder.Rollback());
  a.join();
  b.join();
  ASSERT_TRUE(both_wait) << "the two fixes never waited together: " << seen;
  EXPECT_EQ(static_cast<int>(bool(first)) + static_cast<int>(bool(second)), 1);
  const Status& lost = first ? second : first;
  if (!lost) {
    // The loser read the issue as open, yet it must report the state that beat it.
    EXPECT_EQ(Refusal(lost), "INVALID_REQUEST: issue " + std::to_string(id) + " is already fixed");
  }
  EXPECT_EQ(Must(svc->GetIssue(ctx, id)).Status, "fixed");
}

// Tests written with TEST_P run only when instantiated; this supplies the dialects.
VT_INSTANTIATE_DIALECTS(QualityTest);

}  // namespace
}  // namespace vantri::caldrin::pipeline
