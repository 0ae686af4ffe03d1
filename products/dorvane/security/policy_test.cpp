/*
 * Checks PolicyService through its public calls and through the rows it leaves in the database,
 * once per database dialect. The fixture gives the tests a migrated database and a service whose
 * clock reads the fixture's own time. Policies go in through Create, are changed through a fresh
 * read followed by Update, and are then evaluated against small JSON resources, with the recorded
 * evaluation rows read back in id order. Some tests write to the tables directly, to clear
 * policies between cases or to set up states that Create would refuse. The last test runs two
 * connections against each other and depends on row locks.
 */
#include "products/dorvane/security/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/artifact/records.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::dorvane::security {
namespace {

// An error that carries no code gives "", so a comparison with an expected code fails as an
// ordinary mismatch instead of dereferencing nothing.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}
// Falls back to the full error text for an uncoded error, so a failed comparison still shows what
// went wrong.
std::string Detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : ErrorText(e);
}
// 0 stands for an uncoded error; it matches neither of the statuses tested here nor any other HTTP
// status.
int StatusOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Status : 0;
}

// The check does not stop the test, because a gtest ASSERT cannot be used in a function that
// returns a value. After bad text the caller goes on with an empty JSON.
JSON Doc(std::string_view text) {
  auto j = JSON::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : JSON{};
}

class PolicyTest : public vantri::testing::DialectTest {
 protected:
  // A skip raised in the base SetUp only returns from that function, so it has to be looked for
  // here before the database is touched. The artifact tables are migrated too, because the
  // compliance report counts artifacts.
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(artifact::AutoMigrate(ctx, db));
    // The lambda reads the member on each call, so assigning to now in a test moves the service's
    // clock without building a new service.
    svc = NewPolicyService(db, [this] { return now; });
  }

  // Stores a policy through Create, so its checks and defaults apply, and returns the stored
  // policy with its ID. On failure the test is marked failed and the unsaved policy comes back.
  SecurityPolicy Add(uint64_t project, const std::string& name, const std::string& rule,
                     const std::string& severity = "deny", std::string_view config = "", std::string_view envs = "",
                     bool enabled = true) {
    SecurityPolicy p;
    p.ProjectID = project;
    p.Name = name;
    p.Category = "deploy";
    p.RuleType = rule;
    p.Severity = severity;
    p.RuleConfig = Doc(config);
    p.Environments = Doc(envs);
    p.Enabled = enabled;
    auto made = svc->Create(ctx, p);
    EXPECT_TRUE(made) << ErrorText(made.error());
    return made ? *made : p;
  }
  // Update of p as changed from the policy stored now.
  Result<SecurityPolicy> Save(const SecurityPolicy& p) {
    // Update writes only the fields in which p differs from the policy read, so reading just
    // before it limits the write to the caller's edits. When the row is gone, a policy holding
    // nothing but the ID takes its place, so that Update still runs and its own error is what the
    // test sees.
    auto read = svc->Get(ctx, p.ID);
    return svc->Update(ctx, read ? *read : SecurityPolicy{.ID = p.ID}, p);
  }

  // Ordered by id, so the index of a row is the order in which the evaluations were recorded.
  std::vector<PolicyEvaluation> Rows() {
    auto rows = db::Find<PolicyEvaluation>(ctx, db, "", {}, {.order_by = "id"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<PolicyEvaluation>{};
  }

  Result<EvaluateResult> Eval(uint64_t project, std::string_view data) {
    return svc->Evaluate(ctx, {.ProjectID = project, .ResourceType = "deployment", .ResourceID = "r",
                               .ResourceData = Doc(data)});
  }

  Time now = text::Now();
  std::shared_ptr<PolicyService> svc;
};

TEST_P(PolicyTest, CreateChecksItsFieldsAndFillsDefaults) {
  struct Case {
    const char *name, *category, *rule, *severity;
    const char* want_detail;  // empty: accepted
  } cases[] = {
      {"  spaced  ", "image", "deny_latest_tag", "", ""},
      {"   ", "image", "deny_latest_tag", "", "策略名称不能为空"},
      {"c1", "Image", "deny_latest_tag", "", "非法策略分类 \"Image\""},
      {"c2", "image", "deny-latest", "", "非法规则类型 \"deny-latest\""},
      {"c3", "image", "custom", "block", "非法策略严重级 \"block\"（deny/warn）"},
  };
  for (const auto& k : cases) {
    SecurityPolicy p{.ProjectID = 7, .Name = k.name, .Category = k.category, .RuleType = k.rule, .Severity = k.severity};
    auto got = svc->Create(ctx, p);
    // An empty want_detail points at the terminating zero, so this is false for the accepted case,
    // which goes on to the checks of the stored row.
    if (*k.want_detail) {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(Code(got.error()), "INVALID_REQUEST");
      EXPECT_EQ(Detail(got.error()), k.want_detail);
      continue;
    }
    ASSERT_TRUE(got) << ErrorText(got.error());
    // Read back from the database rather than taken from Create's result, to show that the trimmed
    // name and the filled defaults were really stored.
    auto stored = svc->Get(ctx, got->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Name, "spaced");
    EXPECT_EQ(stored->Severity, "warn");
    EXPECT_EQ(stored->RuleConfig.Raw(), "{}");
    EXPECT_FALSE(stored->Enabled);
  }
  // Only the first case may leave a row; a refused policy must not be stored.
  auto count = db::Count<SecurityPolicy>(ctx, db, "");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
}

TEST_P(PolicyTest, NamesAreUniquePerProject) {
  Add(3, "p", "custom");
  // The name is trimmed before it is compared, so " p " collides with "p" even though the category
  // differs. The message quotes the trimmed form.
  auto dup = svc->Create(ctx, {.ProjectID = 3, .Name = " p ", .Category = "config", .RuleType = "custom"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(Code(dup.error()), "POLICY_CONFLICT");
  EXPECT_EQ(StatusOf(dup.error()), 409);
  EXPECT_EQ(Detail(dup.error()), "项目 3 下策略 \"p\" 已存在");
  EXPECT_TRUE(svc->Create(ctx, {.ProjectID = 4, .Name = "p", .Category = "config", .RuleType = "custom"}));
}

TEST_P(PolicyTest, ListPutsGlobalPoliciesFirst) {
  // Global and project policies are added alternately on purpose. Plain id order would give a, g1,
  // b, g2, while the expected list is g1, g2, a, b, so the test tells the two orders apart.
  const auto a = Add(5, "a", "custom");
  const auto g1 = Add(0, "g1", "custom");
  Add(6, "other", "custom");
  const auto b = Add(5, "b", "custom");
  const auto g2 = Add(0, "g2", "custom");
  auto ids = [](const std::vector<SecurityPolicy>& list) {
    std::vector<uint64_t> out;
    for (const auto& p : list) out.push_back(p.ID);
    return out;
  };
  auto five = svc->List(ctx, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(ids(*five), (std::vector<uint64_t>{g1.ID, g2.ID, a.ID, b.ID}));
  auto global = svc->List(ctx, 0);
  ASSERT_TRUE(global);
  EXPECT_EQ(ids(*global), (std::vector<uint64_t>{g1.ID, g2.ID}));
}

// One enabled policy of each rule against one resource: violated or not.
TEST_P(PolicyTest, RuleTests) {
  // The cases pin down how exact each rule is. The tag and the vulnerability severity are matched
  // by case ("Latest" and "CRITICAL" do not fire), whereas secrets and custom patterns ignore it.
  // A signature needs a digest, under either name, and a signer that is not blank. Limits are
  // found in nested objects but not inside an array, and the two words "resources" and "limits"
  // appearing as values also satisfy the rule. A pattern that is not a string never fires.
  struct Case {
    const char* rule;
    const char* config;  // the policy's rule configuration
    const char* data;    // resource data
    bool violated;
  } cases[] = {
      {"deny_latest_tag", "", R"({"tags":["v1","latest"]})", true},
      {"deny_latest_tag", "", R"({"tags":["Latest"]})", false},
      {"require_signature", "", R"({"sha256":"ab","signer_id":"s"})", false},
      {"require_signature", "", R"({"digest":"ab","signer_id":"  "})", true},
      {"require_signature", "", R"({"signer_id":"s"})", true},
      {"critical_vuln", "", R"({"vulns":[{"severity":"high"},{"severity":"critical"}]})", true},
      {"critical_vuln", "", R"({"vulns":[{"severity":"CRITICAL"}]})", false},
      {"no_plaintext_secret", "", R"({"config":"DB PASSWORD=x"})", true},
      {"no_plaintext_secret", "", R"({"config":{"env":[{"v":"api_key=1"}]}})", true},
      {"no_plaintext_secret", "", R"({})", false},
      {"require_resource_limits", "", R"({})", true},
      {"require_resource_limits", "", R"({"config":{"spec":{"limits":{}}}})", false},
      {"require_resource_limits", "", R"({"config":{"spec":[{"limits":{}}]}})", true},
      {"require_resource_limits", "", R"({"config":{"a":"resources","b":"limits"}})", false},
      {"custom", R"({"pattern":"DEBUG"})", R"({"config":{"level":"debug"}})", true},
      {"custom", R"({"pattern":"DEBUG"})", R"({"config":{"level":"info"}})", false},
      {"custom", R"({"pattern":7})", R"({"config":{"level":7}})", false},
      {"unknown_rule", "", R"({})", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.rule) + " " + k.data);
    // Each case stores a policy named "p" in project 1, so one left over would make Create report
    // a conflict.
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM security_policies"));
    SecurityPolicy p{.ProjectID = 1, .Name = "p", .Category = "deploy", .RuleType = k.rule,
                     .RuleConfig = Doc(k.config), .Severity = "deny", .Enabled = true};
    // The rule type is checked on create only; an unknown stored one never fires.
    if (std::string_view(k.rule) == "unknown_rule") {
      // Written straight to the table, because Create would refuse this rule type.
      ASSERT_TRUE(db::Insert(ctx, db, p));
    } else {
      ASSERT_TRUE(svc->Create(ctx, p));
    }
    auto r = Eval(1, k.data);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Decision, k.violated ? "deny" : "allow");
    EXPECT_EQ(r->Violations.size(), k.violated ? 1u : 0u);
  }
  // The reason of a custom rule quotes the pattern as configured.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM security_policies"));
  Add(1, "dbg", "custom", "warn", R"({"pattern":"DEBUG"})");
  auto r = Eval(1, R"({"config":"debug=1"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Violations.size(), 1u);
  EXPECT_EQ(r->Violations[0].Reason, "配置命中自定义规则模式 \"DEBUG\"");
}

TEST_P(PolicyTest, EnvironmentsDecideWhichPoliciesRun) {
  // Names match exactly: "Prod" and " prod" do not cover "prod". A blank environment in the
  // request runs the policy whatever its list says, and a policy whose list is empty, is not an
  // array or holds a non-string runs everywhere.
  struct Case {
    const char* envs;
    const char* environment;
    bool runs;
  } cases[] = {
      {R"(["prod"])", "prod", true},  {R"(["Prod"])", "prod", false}, {R"([" prod"])", "prod", false},
      {R"(["prod"])", "  ", true},    {"[]", "prod", true},           {R"({"prod":1})", "prod", true},
      {R"(["dev",1])", "prod", true}, {"", "prod", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.envs) + " / " + k.environment);
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM security_policies"));
    Add(2, "limits", "require_resource_limits", "warn", "", k.envs);
    // The data has no config, so the limits rule is violated whenever it runs. The decision
    // therefore shows directly whether the policy ran.
    auto r = Eval(2, Json{{"environment", k.environment}}.dump());
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->PolicyCount, 1);  // counted whether or not it runs
    EXPECT_EQ(r->Decision, k.runs ? "warn" : "allow");
  }
}

TEST_P(PolicyTest, DecisionAndRecordedRow) {
  // Nothing enabled: allow, and the row says so.
  Add(9, "off", "require_resource_limits", "deny", "", "", false);
  auto none = Eval(9, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Decision, "allow");
  EXPECT_EQ(none->PolicyCount, 0);
  EXPECT_EQ(GateResultJson(*none)["violations"], nullptr);

  // A warn policy of lower id and a global deny one: deny, the row names the deny one.
  Add(9, "warn-first", "require_signature", "warn");
  Add(0, "global-deny", "require_resource_limits", "deny");
  // A policy updated to another severity acts as a warning.
  auto odd = Add(9, "odd", "deny_latest_tag", "warn");
  odd.Severity = "block";
  // Accepted because Update checks the rule type and a non-empty category but not the severity;
  // Create refuses "block".
  ASSERT_TRUE(Save(odd));
  // Only a tag is given, so the signature, limits and latest-tag rules are all violated at once.
  // The disabled policy is not among the 3 counted.
  auto gate = svc->SecurityGate(ctx, {.ProjectID = 9, .ResourceType = "deployment", .ResourceID = "9:web",
                                      .ResourceData = Doc(R"({"tags":["latest"]})")});
  ASSERT_TRUE(gate.Evaluation);
  ASSERT_TRUE(gate.Err);
  EXPECT_EQ(gate.Evaluation->Decision, "deny");
  EXPECT_EQ(gate.Evaluation->PolicyCount, 3);
  EXPECT_EQ(Code(gate.Err), "AUTHZ_ERROR");
  EXPECT_EQ(StatusOf(gate.Err), 403);
  // Warnings are listed beside the denial. The reasons follow policy id, with the global policy in
  // the middle, unlike List, which puts global policies first.
  EXPECT_EQ(Detail(gate.Err),
            "部署被安全策略拒绝: warn-first: 制品缺少签名信息（digest/signer_id 未全部提供）; "
            "global-deny: 部署配置未声明 resources.limits; odd: 制品使用 latest 标签（不可变版本溯源缺失）");

  // Only warnings: no error, the row names the first violated policy.
  auto warn = svc->SecurityGate(ctx, {.ProjectID = 9, .ResourceType = "deployment",
                                      .ResourceData = Doc(R"({"config":{"resources":{"limits":{}}}})")});
  ASSERT_FALSE(warn.Err) << ErrorText(warn.Err);
  EXPECT_EQ(warn.Evaluation->Decision, "warn");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Decision, "allow");
  EXPECT_EQ(rows[0].PolicyName, "");
  EXPECT_EQ(rows[0].Reason, "全部启用策略通过");
  EXPECT_EQ(rows[1].Decision, "deny");
  // warn-first was violated earlier in the order, but a denied row names the first policy that
  // denies.
  EXPECT_EQ(rows[1].PolicyName, "global-deny");
  EXPECT_EQ(rows[1].ResourceID, "9:web");
  EXPECT_EQ(rows[2].Decision, "warn");
  EXPECT_EQ(rows[2].PolicyName, "warn-first");

  // Project 0 runs the global policies alone.
  auto global = Eval(0, R"({"config":{"limits":1}})");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->PolicyCount, 1);
  EXPECT_EQ(global->Decision, "allow");
}

TEST_P(PolicyTest, UnreadableResourceDataIsRefusedAndNotRecorded) {
  // All four are valid JSON, so Doc accepts them and the refusal comes from Evaluate: a known
  // member of the wrong type, an array element that is not an object, or a document that is not an
  // object.
  for (const char* data : {R"({"tags":"latest"})", R"({"vulns":[1]})", R"({"signer_id":5})", "[1,2]"}) {
    auto r = Eval(1, data);
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(Code(r.error()), "INVALID_REQUEST");
    EXPECT_TRUE(Detail(r.error()).starts_with("解析资源数据失败: ")) << Detail(r.error());
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_P(PolicyTest, LongTextsAreCutToTheirColumns) {
  // Long enough that the reason, which quotes the pattern, passes 512 code points, while the
  // 302-byte resource ID below passes 128.
  const std::string pattern(600, 'x');
  Add(1, "long", "custom", "deny", Json{{"pattern", pattern}}.dump());
  auto r = svc->Evaluate(ctx, {.ProjectID = 1, .ResourceType = "deployment",
                               .ResourceID = "1:" + std::string(300, 'n'),
                               .ResourceData = Doc(Json{{"config", pattern}}.dump())});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Decision, "deny");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ResourceID.size(), 128u);
  const std::string& reason = rows[0].Reason;
  // Together these two lines prove a length of exactly 512 code points: cutting at 512 removes
  // nothing, and cutting at 511 removes something. The byte size would not do, since the reason
  // also contains Chinese text, which takes several bytes per character.
  EXPECT_EQ(text::FirstCodePoints(reason, 512).size(), reason.size());
  EXPECT_LT(text::FirstCodePoints(reason, 511).size(), reason.size());
}

TEST_P(PolicyTest, ApplyTemplate) {
  auto templates = ListTemplates();
  ASSERT_EQ(templates.size(), 5u);
  // Surrounding spaces are ignored when the template is looked up, as the success here shows.
  auto first = svc->ApplyTemplate(ctx, " 禁止明文密钥 ", 4);
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_EQ(first->ProjectID, 4u);
  EXPECT_EQ(first->RuleType, "no_plaintext_secret");
  EXPECT_EQ(first->Severity, "deny");
  EXPECT_TRUE(first->Enabled);
  EXPECT_EQ(first->RuleConfig.Raw(), R"({"patterns":["password=","secret=","api_key="]})");
  auto sorted = svc->ApplyTemplate(ctx, "禁止生产 latest 标签", 4);
  ASSERT_TRUE(sorted);
  // Raw compares the exact text, so this also fixes the key order of the stored configuration:
  // "message" before "tag".
  EXPECT_EQ(sorted->RuleConfig.Raw(), R"({"message":"制品使用了 latest 标签，禁止部署","tag":"latest"})");

  // Again: the same policy, unchanged.
  auto changed = *first;
  changed.Description = "mine";
  ASSERT_TRUE(Save(changed));
  auto again = svc->ApplyTemplate(ctx, "禁止明文密钥", 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  // The edited description survives, which shows that applying a template twice does not reset a
  // policy the user has since changed.
  EXPECT_EQ(again->Description, "mine");
  // Renamed: a second one is made; for project 0 a global one.
  changed.Name = "renamed";
  ASSERT_TRUE(Save(changed));
  // An existing policy is recognised by its name within the project, so once the first is renamed
  // the template's name is free again. Project 0 is looked up separately and gets its own copy.
  auto second = svc->ApplyTemplate(ctx, "禁止明文密钥", 4);
  ASSERT_TRUE(second);
  EXPECT_NE(second->ID, first->ID);
  auto global = svc->ApplyTemplate(ctx, "禁止明文密钥", 0);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->ProjectID, 0u);

  auto missing = svc->ApplyTemplate(ctx, " nope ", 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "POLICY_TEMPLATE_NOT_FOUND");
  EXPECT_EQ(StatusOf(missing.error()), 404);
  // Unlike the lookup, the message quotes the name as it was passed, spaces included.
  EXPECT_EQ(Detail(missing.error()), "策略模板 \" nope \" 不存在");
}

TEST_P(PolicyTest, UpdateDeleteAndEnable) {
  auto p = Add(2, "p", "custom");
  auto bad = p;
  bad.RuleType = "x";
  auto refused = Save(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Detail(refused.error()), "非法规则类型 \"x\"");
  auto blank_category = p;
  blank_category.Category = "";
  // Update lets an empty category through; only a non-empty one is checked.
  EXPECT_TRUE(Save(blank_category));
  // The rule type is valid and an empty category is allowed, so the missing id is the only thing
  // left to refuse.
  auto zero = Save(SecurityPolicy{.RuleType = "custom"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(Detail(zero.error()), "策略 id 不能为空");

  auto off = svc->EnableDisable(ctx, p.ID, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  ASSERT_TRUE(svc->Delete(ctx, p.ID));
  for (auto err : {::vantri::testing::MustFail(svc->Delete(ctx, p.ID)), ::vantri::testing::MustFail(svc->EnableDisable(ctx, p.ID, true)),
                   ::vantri::testing::MustFail(Save(p))}) {
    EXPECT_EQ(Code(err), "NOT_FOUND");
    EXPECT_EQ(Detail(err), "security policy " + std::to_string(p.ID) + " not found");
  }
}

TEST_P(PolicyTest, ComplianceReportCounts) {
  // No policies, evaluations or artifacts: zeros except the global counts.
  Add(0, "g-on", "custom");
  Add(0, "g-off", "custom", "deny", "", "", false);
  Add(8, "mine", "custom");
  Add(5, "theirs", "custom");
  // Project 7 owns nothing, so its totals come from the two global policies, one of them enabled.
  // The policies of projects 8 and 5 must not show up.
  auto empty = svc->ComplianceReport(ctx, 7);
  ASSERT_TRUE(empty) << ErrorText(empty.error());
  EXPECT_EQ(ToJson(*empty), (Json{{"project_id", 7}, {"total_policies", 2}, {"enabled_policies", 1},
                                  {"evaluations_30d", 0}, {"allow_count", 0}, {"denied_count", 0},
                                  {"warn_count", 0}, {"scanned_artifacts", 0}, {"vulnerable_artifacts", 0},
                                  {"vuln_count", 0}}));

  // Evaluations: 31 days old counts nowhere, exactly 30 days old counts.
  const Time report_time = now;
  for (auto [age, decision] : {std::pair{std::chrono::hours(24 * 31), "deny"}, {std::chrono::hours(720), "allow"},
                               {std::chrono::hours(1), "deny"}, {std::chrono::hours(0), "warn"}}) {
    PolicyEvaluation e{.ProjectID = 8, .ResourceType = "deployment", .Decision = decision,
                       .EvaluatedAt = report_time - age};
    ASSERT_TRUE(db::Insert(ctx, db, e));
  }
  // Artifacts: unscanned, clean, scanning and vulnerable (scanned twice, three findings each).
  uint64_t vulnerable = 0;
  // Every status but "unscanned" counts as scanned, so these four give 3 scanned artifacts, of
  // which 1 is vulnerable.
  for (const char* status : {"unscanned", "clean", "scanning", "vulnerable"}) {
    artifact::Artifact a{.ProjectID = 8, .Name = status, .Version = "1"};
    a.VulnerabilityScanStatus = status;
    ASSERT_TRUE(db::Insert(ctx, db, a));
    if (std::string_view(status) == "vulnerable") vulnerable = a.ID;
  }
  artifact::Artifact elsewhere{.ProjectID = 5, .Name = "x", .Version = "1"};
  elsewhere.VulnerabilityScanStatus = "vulnerable";
  ASSERT_TRUE(db::Insert(ctx, db, elsewhere));
  // The vulnerable artifact gets two reports of three findings, 2 * 3 = 6 for project 8. The three
  // findings of project 5's artifact must stay out of that sum.
  for (uint64_t artifact_id : {vulnerable, vulnerable, elsewhere.ID}) {
    VulnReport r{.ArtifactID = artifact_id, .Scanner = "vantri_builtin", .Status = "vulnerable"};
    ASSERT_TRUE(db::Insert(ctx, db, r));
    for (int i = 0; i < 3; ++i) {
      // The findings share one VulnID, so the expected 6 holds only if rows are counted and not
      // distinct ids.
      VulnFinding f{.ReportID = r.ID, .VulnID = "RULE-NO-SHA256", .Severity = "low"};
      ASSERT_TRUE(db::Insert(ctx, db, f));
    }
  }
  now = report_time;
  auto r = svc->ComplianceReport(ctx, 8);
  ASSERT_TRUE(r) << ErrorText(r.error());
  // Two global policies and "mine" make 3; "g-off" is disabled, which leaves 2 enabled.
  EXPECT_EQ(r->TotalPolicies, 3);
  EXPECT_EQ(r->EnabledPolicies, 2);
  EXPECT_EQ(r->Evaluations30d, 3);
  EXPECT_EQ(r->AllowCount, 1);
  // The 31-day-old row is also a "deny", so a window that is too wide would show here as 2.
  EXPECT_EQ(r->DeniedCount, 1);
  EXPECT_EQ(r->WarnCount, 1);
  EXPECT_EQ(r->ScannedArtifacts, 3);
  EXPECT_EQ(r->VulnerableArtifacts, 1);
  EXPECT_EQ(r->VulnCount, 6);
}

// A change that waits for a concurrent delete of its policy must not bring
// the deleted row back.
TEST_P(PolicyTest, AChangeWaitingOnADeleteLeavesThePolicyDeleted) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "SQLite lets one writer in at a time";
  // Counts sessions that are blocked: on Postgres those waiting for a lock, otherwise those whose
  // current statement is an UPDATE of the policies table.
  const std::string waiting = dialect() == db::Dialect::Postgres
                                  ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                  : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE%security_policies%'";
  struct Case {
    const char* name;
    std::function<Status(const SecurityPolicy&)> change;
  } cases[] = {
      {"disable",
       [&](const SecurityPolicy& p) -> Status {
         VT_CHECK(svc->EnableDisable(ctx, p.ID, false));
         return {};
       }},
      {"update",
       [&](SecurityPolicy p) -> Status {
         // Save reads the policy first and still finds it, because the delete is not yet
         // committed. It is the UPDATE after it that blocks on the deleted row.
         p.Description = "changed";
         VT_CHECK(Save(p));
         return {};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SecurityPolicy p = Add(3, std::string("raced-") + tc.name, "deny_latest_tag");
    // Both live outside the transaction, because the change can finish only after the transaction
    // ends. Joining the thread inside it would wait forever.
    Status changed;
    std::thread other;
    // The delete holds its transaction open until the change waits for it.
    auto deleted = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
      VT_CHECK(tx.Exec(ctx, "DELETE FROM security_policies WHERE id = ?", {p.ID}));
      // Started after the DELETE, so the row lock is already held when the change arrives.
      other = std::thread([&] { changed = tc.change(p); });
      for (int i = 0; i < 3000; ++i) {
        auto n = db.QueryRow(ctx, waiting, {});
        // Returning success commits the delete and lets the blocked change go on. A poll that
        // fails or cannot be read counts as nobody waiting yet.
        if (n && db::ToInt((*n)[0]).value_or(0) > 0) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Reached after 3000 polls 10 ms apart, at least 30 seconds. The error rolls the delete
      // back, which frees the row so that the join below can return.
      return Fail(NewError("the change never waited for the delete"));
    });
    // Not joinable if the DELETE itself failed, as the thread was then never started. The join
    // must come before the assertions: they may leave the function, and destroying a running
    // thread ends the process. It also makes reading changed free of a race.
    if (other.joinable()) other.join();
    ASSERT_TRUE(deleted) << ErrorText(deleted.error());
    ASSERT_FALSE(changed);
    EXPECT_EQ(StatusOf(changed.error()), 404) << ErrorText(changed.error());
    EXPECT_EQ(Detail(changed.error()), fmt::format("security policy {} not found", p.ID));
    // The error alone is not enough: a change that wrote the whole policy back as an insert would
    // leave a row here.
    auto n = db::Count<SecurityPolicy>(ctx, db, "id = ?", {p.ID});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  }
}

VT_INSTANTIATE_DIALECTS(PolicyTest);

}  // namespace
}  // namespace vantri::dorvane::security
