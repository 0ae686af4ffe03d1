// Rules: the checks of a create and an update, the lifecycle moves, toggling
// and the built-in rules.
#include "products/brennic/pattern/test_support.h"
#include "testing/at_once.h"

namespace vantri::brennic::pattern {
namespace {

using testing::Detail;

// Sends JSON bodies through the same request decoding as a real request, so a decoding fault and a
// fault found by the service come back in the same way.
class RulesTest : public testing::PatternTest {
 protected:
  Result<uint64_t> Create(const std::string& body) {
    auto j = json::Parse(body);
    EXPECT_TRUE(j) << body;
    VT_TRY(auto req, CreateRuleRequestFromJson(*j));
    return svc->CreateRule(c, req);
  }
  Status Update(uint64_t id, const std::string& body) {
    auto j = json::Parse(body);
    EXPECT_TRUE(j) << body;
    VT_TRY(auto req, UpdateRuleRequestFromJson(*j));
    return svc->UpdateRule(c, id, req);
  }
};

// Fixes the order of the checks as well as the messages. The first body has both a blank name and
// an unknown type, and the name must be the one reported.
TEST_F(RulesTest, CreateRefusesWithTheFirstFault) {
  // Holds the name that the last case asks for with blanks around it.
  ASSERT_TRUE(Create(R"({"name":"taken","pattern_type":"association","target":"timeline",
                         "config":{"items":["a"]}})"));
  // A case whose fault comes late in the order needs everything before it to be valid: the blank
  // event_type is reached only because window_days is 1 and min_count is 2.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"name":"  ","pattern_type":"nope"})", "VALIDATION_ERROR 规则 name 不能为空"},
      {R"({"name":"r","pattern_type":"Frequency","target":"timeline"})",
       "VALIDATION_ERROR 不支持的 pattern_type \"Frequency\"（合法值：frequency/anomaly/association）"},
      {R"({"name":"r","pattern_type":"frequency","target":"map"})",
       "VALIDATION_ERROR 不支持的 target \"map\"（合法值：entity/timeline/geo/graph）"},
      {R"({"name":"r","pattern_type":"frequency","target":"timeline","severity":"high"})",
       "VALIDATION_ERROR 不支持的 severity \"high\"（合法值：低/中/高）"},
      {R"({"name":"r","pattern_type":"frequency","target":"timeline"})", "VALIDATION_ERROR 规则 config 不能为空"},
      {R"({"name":"r","pattern_type":"frequency","target":"timeline","config":{}})",
       "VALIDATION_ERROR frequency config.window_days 必须大于 0"},
      {R"({"name":"r","pattern_type":"frequency","target":"timeline","config":{"window_days":1,"min_count":2,
          "event_type":"  "}})",
       "VALIDATION_ERROR frequency config.event_type 不能为空"},
      {R"({"name":"r","pattern_type":"frequency","target":"geo","config":{"window_days":1}})",
       "VALIDATION_ERROR frequency 规则仅支持 target=timeline/entity"},
      {R"({"name":"r","pattern_type":"frequency","target":"timeline","config":{"window_days":"1"}})",
       "VALIDATION_ERROR frequency config 解析失败：json: cannot unmarshal string into field window_days of type int"},
      {R"({"name":"r","pattern_type":"anomaly","target":"entity","config":{"field":"amount","operator":"GT"}})",
       "VALIDATION_ERROR anomaly config.operator 非法（gt/lt/gte/lte/eq），got \"GT\""},
      {R"({"name":"r","pattern_type":"anomaly","target":"graph","config":{"metric":"hubs","threshold":3}})",
       "VALIDATION_ERROR anomaly(graph) config.metric 非法（degree_burst/orphan_burst），got \"hubs\""},
      {R"({"name":"r","pattern_type":"anomaly","target":"geo","config":{"window_minutes":5}})",
       "VALIDATION_ERROR anomaly(geo) config.max_count 必须大于 0"},
      {R"({"name":"r","pattern_type":"association","target":"graph","config":{"items":["a"]}})",
       "VALIDATION_ERROR association 规则仅支持 target=entity/timeline"},
      {R"({"name":"r","pattern_type":"association","target":"entity","config":{"items":[]}})",
       "VALIDATION_ERROR association config.items 不能为空"},
      {R"({"name":" taken ","pattern_type":"association","target":"entity","config":{"items":["a"]}})",
       "DUPLICATE_ENTRY 规则名 \"taken\" 已存在"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Detail(Create(tc.body)), tc.want) << tc.body;
  // Just the rule made at the start: no refused request left a row behind.
  EXPECT_EQ(svc->ListRules(c)->size(), 1u);
}

TEST_F(RulesTest, CreateStoresTheCanonicalRule) {
  // Name and severity carry blanks, the config keys are out of order and the threshold is written
  // 500000.0, so each normalising step has something to do.
  auto id = Create(R"({"name":" big ","pattern_type":"anomaly","target":"entity","severity":" 高 ",
                       "config":{"threshold":500000.0,"operator":"gt","field":"amount"},"created_by":"u1"})");
  ASSERT_TRUE(id) << Detail(id);
  PatternRule r = Stored(*id);
  EXPECT_EQ(r.Name, "big");
  EXPECT_EQ(r.Severity, "高");
  // Compared as text: the keys are sorted and 500000.0 has become 500000.
  EXPECT_EQ(r.Config.String(), R"({"field":"amount","operator":"gt","threshold":500000})");
  // The request names none of the next three fields; these are the defaults of a new rule.
  EXPECT_EQ(r.Status, "draft");
  EXPECT_EQ(r.Category, "general");
  EXPECT_EQ(r.Schedule, "");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.CreatedBy, "u1");

  // An explicit false must not be taken for an absent flag, which would mean true. With no
  // severity given, the default is stored.
  auto off = Create(R"({"name":"geo","pattern_type":"anomaly","target":"geo","enabled":false,
                        "config":{"window_minutes":5,"max_count":10}})");
  ASSERT_TRUE(off) << Detail(off);
  EXPECT_FALSE(Stored(*off).Enabled);
  EXPECT_EQ(Stored(*off).Severity, "中");
}

TEST_F(RulesTest, UpdateChecksTheMergedRuleAndKeepsItOnFailure) {
  auto id = Create(R"({"name":"f","pattern_type":"frequency","target":"timeline",
                       "config":{"window_days":1,"min_count":2,"event_type":"incident"}})");
  ASSERT_TRUE(id);
  // Takes the name that one of the updates below tries to move to.
  ASSERT_TRUE(Create(R"({"name":"other","pattern_type":"association","target":"timeline","config":{"items":["a"]}})"));
  // The state that the refused updates have to leave behind.
  const PatternRule before = Stored(*id);
  // In the second case the type is legal on its own; it fails because the stored frequency config
  // does not fit an anomaly rule.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      // Updates neither trim nor default the severity.
      {R"({"severity":""})", "VALIDATION_ERROR 不支持的 severity \"\"（合法值：低/中/高）"},
      {R"({"pattern_type":"anomaly"})", "VALIDATION_ERROR anomaly config.field 不能为空"},
      {R"({"target":"timelines"})", "VALIDATION_ERROR 不支持的 target \"timelines\""},
      {R"({"name":"other"})", "DUPLICATE_ENTRY 规则名 \"other\" 已存在"},
      {R"({"name":"f2","config":{"window_days":0}})", "VALIDATION_ERROR frequency config.window_days 必须大于 0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Detail(Update(*id, tc.body)), tc.want) << tc.body;
  // The last case pairs a good new name with a bad config, so this would read "f2" if fields were
  // saved before the whole rule was checked.
  EXPECT_EQ(Stored(*id).Name, before.Name);
  EXPECT_EQ(Stored(*id).Config, before.Config);

  // Keeps its own name, which must not count as a duplicate. Type and config change together,
  // since either one alone would fail the check of the merged rule.
  ASSERT_TRUE(Update(*id, R"({"name":"f","pattern_type":"anomaly","target":"timeline","enabled":false,
                               "config":{"field":"n","operator":"lt","threshold":1}})"));
  const PatternRule after = Stored(*id);
  EXPECT_EQ(after.PatternType, "anomaly");
  EXPECT_FALSE(after.Enabled);
  // Clearing enabled through an edit does not move the status.
  EXPECT_EQ(after.Status, before.Status);
  // Even an empty request looks the rule up first.
  EXPECT_EQ(Detail(Update(999, "{}")), "BRENNIC_PATTERN_RULE_NOT_FOUND 模式规则 999 不存在");
}

// An edit that overlaps a status move keeps the move: the edit writes only
// the fields it was given.
TEST_F(RulesTest, AnEditDoesNotUndoAStatusMove) {
  auto id = Create(R"({"name":"e","pattern_type":"association","target":"timeline","config":{"items":["a"]}})");
  ASSERT_TRUE(id);
  // A separate pool with up to three connections, so that the edit and the move can be in the
  // database at the same time instead of queuing for one connection.
  auto wide = db::Database::Open(url(), {.max_connections = 3});
  ASSERT_TRUE(wide) << ErrorText(wide.error());
  auto shared = std::make_shared<patternService>(*wide, timeline, events, nullptr);
  // Repeated because a single round may happen to run the two one after the other, which would
  // prove nothing.
  for (int round = 0; round < 60; ++round) {
    // Written directly, so every round starts from an active, enabled rule.
    ASSERT_TRUE(db().Exec(c, "UPDATE pattern_rules SET status = 'active', enabled = ? WHERE id = ?", {true, *id}));
    Status edit, move;
    vantri::testing::AtOnce(2, [&](int i) {
      if (i == 0) {
        // The name is the stored one and the description is new in each round, so the edit has
        // exactly one column to change.
        edit = shared->UpdateRule(c, *id, {.Name = "e", .Description = "round " + std::to_string(round)});
      } else {
        move = shared->TransitionRule(c, *id, "active", "disabled");
      }
    });
    // Neither may refuse the other, as they write different columns apart from the time of the
    // update.
    ASSERT_TRUE(edit && move);
    const PatternRule now = Stored(*id);
    // An edit that wrote back the whole row it had read would restore active and enabled here,
    // undoing a move that finished in between.
    ASSERT_EQ(now.Status, "disabled") << "round " << round;
    ASSERT_FALSE(now.Enabled) << "round " << round;
    ASSERT_EQ(now.Description, "round " + std::to_string(round));
  }
}

TEST_F(RulesTest, TransitionsFollowTheTable) {
  // stored is the real status and from is what the caller claims. They differ in the last case,
  // where draft to testing would be legal but the rule is active.
  const struct {
    const char* stored;
    const char* from;
    const char* to;
    bool enabled_after;  // the rule starts enabled unless the move is to "active"
    const char* want;    // "" for success
  } cases[] = {
      {"draft", "draft", "testing", true, ""},
      {"testing", "testing", "draft", true, ""},
      {"disabled", "disabled", "active", true, ""},
      {"active", "active", "disabled", false, ""},
      {"draft", "draft", "active", true,
       "BRENNIC_PATTERN_RULE_INVALID_TRANSITION 规则 %d 非法流转：draft -> active（合法目标：[testing]）"},
      {"testing", "testing", "archived", true,
       "BRENNIC_PATTERN_RULE_INVALID_TRANSITION 规则 %d 非法流转：testing -> archived（合法目标：[active draft]）"},
      {"archived", "archived", "active", true,
       "BRENNIC_PATTERN_RULE_INVALID_TRANSITION 规则 %d 非法流转：archived -> active（合法目标：[]）"},
      {"active", "draft", "testing", true,
       "BRENNIC_PATTERN_RULE_INVALID_TRANSITION 规则 %d 当前状态为 active，与请求来源状态 draft 不一致（请刷新后重试）"},
  };
  for (const auto& tc : cases) {
    // A rule headed for active starts disabled, so a flag that ends up true was set by the move.
    // The others start enabled, which shows that disabling clears the flag and the remaining moves
    // leave it alone.
    const uint64_t id = Rule({.PatternType = "association", .Target = "timeline", .Enabled = tc.to != std::string("active"),
                              .Status = tc.stored});
    std::string want = tc.want;
    // The id is known only once the rule exists, so the placeholder in the expected text is filled
    // in here.
    if (auto at = want.find("%d"); at != std::string::npos) want.replace(at, 2, std::to_string(id));
    EXPECT_EQ(Detail(svc->TransitionRule(c, id, tc.from, tc.to)), want) << tc.stored << "->" << tc.to;
    const PatternRule r = Stored(id);
    // A refused move leaves the stored status as it was.
    EXPECT_EQ(r.Status, want.empty() ? tc.to : tc.stored);
    if (want.empty()) {
      EXPECT_EQ(r.Enabled, tc.enabled_after) << tc.stored << "->" << tc.to;
    }
  }
}

TEST_F(RulesTest, ToggleSwitchesOnlyActiveAndDisabled) {
  // Testing has a legal way to active, yet a toggle does not take it.
  const uint64_t testing_rule = Rule({.PatternType = "association", .Target = "timeline", .Status = "testing"});
  EXPECT_EQ(Detail(svc->ToggleRule(c, testing_rule)),
            "BRENNIC_PATTERN_RULE_INVALID_TRANSITION 规则 " + std::to_string(testing_rule) +
                " 仅 active/disabled 可 toggle（当前 testing）");
  const uint64_t id = Rule({.PatternType = "association", .Target = "timeline", .Enabled = true, .Status = "active"});
  // Both directions on one rule: the second call starts from what the first one stored, and the
  // flag follows each time.
  EXPECT_EQ(*svc->ToggleRule(c, id), "disabled");
  EXPECT_FALSE(Stored(id).Enabled);
  EXPECT_EQ(*svc->ToggleRule(c, id), "active");
  EXPECT_TRUE(Stored(id).Enabled);
}

TEST_F(RulesTest, RetiringARuleIsReported) {
  std::vector<uint64_t> retired;
  // The watcher runs inside the call that retires the rule, so the list can be read without
  // waiting.
  svc->OnRuleRetired([&](uint64_t id) { retired.push_back(id); });
  const uint64_t a = Rule({.PatternType = "association", .Target = "timeline", .Status = "active"});
  const uint64_t b = Rule({.PatternType = "association", .Target = "timeline", .Status = "active"});
  const uint64_t d = Rule({.PatternType = "association", .Target = "timeline", .Status = "draft"});
  ASSERT_TRUE(svc->TransitionRule(c, a, "active", "testing"));
  // A move that does not start from active must not be reported.
  ASSERT_TRUE(svc->TransitionRule(c, d, "draft", "testing"));
  ASSERT_TRUE(svc->ToggleRule(c, b));
  // The rule is in testing by now; a delete is reported all the same, which puts d last in the
  // list.
  ASSERT_TRUE(svc->DeleteRule(c, d));
  EXPECT_EQ(retired, (std::vector<uint64_t>{a, b, d}));
  EXPECT_EQ(Detail(svc->DeleteRule(c, d)),
            "BRENNIC_PATTERN_RULE_NOT_FOUND 模式规则 " + std::to_string(d) + " 不存在");
}

TEST_F(RulesTest, PresetRulesAreSeededOncePerCategoryTypeAndTarget) {
  // The first run inserts the whole table and the second finds each combination present.
  ASSERT_EQ(*SeedPresetRules(c, db()), 6);
  EXPECT_EQ(*SeedPresetRules(c, db()), 0);
  auto rules = *svc->ListRules(c);
  ASSERT_EQ(rules.size(), 6u);
  // Counts the presets with a timed job: the two frequency rules and the amount anomaly. The three
  // association rules have no schedule.
  int scheduled = 0;
  for (const auto& r : rules) {
    EXPECT_EQ(r.Status, "active") << r.Name;
    EXPECT_TRUE(r.Enabled) << r.Name;
    EXPECT_EQ(r.CreatedBy, "bootstrap-preset") << r.Name;
    scheduled += r.Schedule.empty() ? 0 : 1;
  }
  EXPECT_EQ(scheduled, 3);
  // Index 1 is the second entry of the table, as rules are seeded in table order and listed by id.
  EXPECT_EQ(rules[1].Name, "反欺诈-大额异常转账");
  EXPECT_EQ(rules[1].Config.String(), R"({"field":"amount","operator":"gt","threshold":500000})");
  EXPECT_EQ(rules[1].Schedule, "0 */15 * * * *");
  EXPECT_EQ(rules[3].Config.String(), R"({"items":["registration","phone_bind"],"min_support":2})");

  // A deleted one comes back; a renamed one still counts.
  ASSERT_TRUE(svc->DeleteRule(c, rules[0].ID));
  // The name changes but category, type and target do not, so this preset still counts as present.
  ASSERT_TRUE(db().Exec(c, "UPDATE pattern_rules SET name = 'mine' WHERE id = ?", {rules[1].ID}));
  // One insert: the deleted rule was the only fraud, frequency and timeline row.
  EXPECT_EQ(*SeedPresetRules(c, db()), 1);
  auto again = *svc->ListRules(c);
  // The restored rule is a new row with the highest id, so it is listed last.
  EXPECT_EQ(again.back().Name, "反欺诈-短时高频交易");
}

}  // namespace
}  // namespace vantri::brennic::pattern
