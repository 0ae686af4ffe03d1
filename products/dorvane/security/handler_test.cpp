/*
 * Sends JSON requests through a served router into a handler backed by a migrated database, then
 * checks the status, the answer's body and the audit events. The fixture's set-up creates two
 * projects, one membership, the handler and the server, in that order, since each step needs the
 * one before. The audit callback fills one event list per test, so an event count covers the
 * audited calls made since set-up or the last clear. The user name given with a request decides
 * the project check: "u1" belongs to one project, "u2" to none, and "super" stands for a super
 * principal.
 */
#include "products/dorvane/security/handler.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/dorvane/access/records.h"
#include "products/dorvane/artifact/artifact_testing.h"
#include "products/dorvane/scope/scope_testing.h"

namespace vantri::dorvane::security {
namespace {

using scope::testing::PrincipalServer;

// The routes on a served router (no permission checks: the server's), with
// "u1" a member of project `mine` and nobody a member of `theirs`.
class SecurityHandlerTest : public artifact::testing::ArtifactDBTest {
 protected:
  // One call of the audit callback, without its request context. The details stay JSON so that a
  // test can compare the whole object, where an extra or absent key fails.
  struct Event {
    std::string type, ref, result;
    Json details;
  };

  void SetUp() override {
    ArtifactDBTest::SetUp();
    // A skip raised in the base set-up returns from that function only. Without this check the
    // code below would go on with a fixture that may not be ready.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    // These two tables have to exist before the inserts below.
    ASSERT_TRUE(db::Migrate<access::Project>(ctx, db));
    ASSERT_TRUE(db::Migrate<access::ProjectMember>(ctx, db));
    // Loops over the addresses of the two fields, so that each generated id lands in the field it
    // belongs to.
    for (uint64_t* id : {&mine, &theirs}) {
      // The comparison is a bool that turns into 1 or 0, so `mine` is named "p1" and `theirs`
      // "p0".
      access::Project p{.Name = "p" + std::to_string(id == &mine)};
      ASSERT_TRUE(db::Insert(ctx, db, p));
      *id = p.ID;
    }
    access::ProjectMember m{.ProjectID = mine, .UserID = "u1", .RoleID = 1};
    ASSERT_TRUE(db::Insert(ctx, db, m));
    // A sibling of the fixture's directory, not a folder inside it.
    reports = dir.parent_path() / "reports";
    handler = NewHandler(db, NewPolicyService(db), NewSBOMService(db), NewScannerService(db, artifacts, reports),
                         registry,
                         [this](http::Context&, const std::string& type, const std::string& ref,
                                const std::string& result, const Json& details) {
                           events.push_back({type, ref, result, details});
                         });
    // The routes are registered with the paths Routes() gives, so the tests call them without the
    // "/api/v1" prefix.
    srv = std::make_unique<PrincipalServer>([this](http::RouterGroup& g) {
      for (const auto& r : handler->Routes()) g.Handle(r.Method, r.Path, r.Handle);
    });
    // A fatal failure during set-up keeps gtest from running the test body, so a server that did
    // not start is reported once here and not again by each request.
    ASSERT_TRUE(srv->Started());
  }

  std::string P(uint64_t id) const { return "/projects/" + std::to_string(id); }
  // A null body is sent as an empty request body, not as the JSON text null. A test that wants an
  // object without members passes Json::object().
  PrincipalServer::Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
                               const std::string& user = "u1") {
    return srv->Call(method, path, body.is_null() ? "" : body.dump(), user);
  }
  // Creates the row through the artifact service and not through a route, so it adds nothing to
  // the event list. Artifacts share one digest by default and differ by name.
  uint64_t AddArtifact(uint64_t project, const std::string& name, const std::string& sha = std::string(64, 'c')) {
    artifact::Artifact a{.ProjectID = project, .Name = name, .Version = "1.0"};
    a.SHA256 = sha;
    EXPECT_TRUE(artifacts->Create(ctx, a));
    return a.ID;
  }
  // Goes through the create route, so each call leaves one audit event that later counts have to
  // include. A failed creation is reported without ending the test.
  uint64_t AddPolicy(uint64_t project, const Json& body, const std::string& user = "u1") {
    auto a = Call("POST", P(project) + "/security-policies", body, user);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["data"].value("id", uint64_t{0});
  }

  uint64_t mine = 0, theirs = 0;
  std::filesystem::path reports;
  // Members are destroyed in reverse order of declaration: the server goes first, then the
  // handler, and the list that the audit callback writes to outlasts both.
  std::vector<Event> events;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<PrincipalServer> srv;
};

// Follows one policy from creation to deletion. The steps build on each other: the list of three
// expects the two policies made here and the global one, and the deletion comes last.
TEST_P(SecurityHandlerTest, PolicyRoutes) {
  const Json body{{"name", " no-latest "}, {"category", "image"}, {"rule_type", "deny_latest_tag"},
                  {"severity", "deny"}, {"rule_config", {{"n", 12.50}}}, {"environments", {"prod"}}};
  auto created = Call("POST", P(mine) + "/security-policies", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const Json& p = created.json["data"];
  // The name was sent with blanks around it; Create trims it before it is stored, and the audit
  // details below show the trimmed form too.
  EXPECT_EQ(p["name"], "no-latest");
  EXPECT_EQ(p["enabled"], true);
  const uint64_t id = p["id"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "SECURITY_POLICY_CREATE");
  EXPECT_EQ(events[0].ref, std::to_string(id));
  EXPECT_EQ(events[0].details, (Json{{"project_id", mine}, {"name", "no-latest"}, {"rule_type", "deny_latest_tag"}}));
  // Starts disabled, so that the enable route below has a flag to change.
  const uint64_t off = AddPolicy(mine, {{"name", "off"}, {"category", "deploy"}, {"rule_type", "custom"},
                                        {"enabled", false}});
  // The same project and, once trimmed, the same name: the insert hits the unique key, which
  // Create turns into a conflict.
  auto dup = Call("POST", P(mine) + "/security-policies", body);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["code"], 40901);
  EXPECT_EQ(Call("POST", P(999) + "/security-policies", body, "super").json["message"], "项目 999 不存在");

  // Partial update: null keeps a text, a present raw member replaces.
  auto put = Call("PUT", "/security-policies/" + std::to_string(id),
                  {{"name", nullptr}, {"rule_config", nullptr}, {"description", "d"}, {"enabled", false}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["data"]["name"], "no-latest");
  // A null rule_config counts as present and clears the stored object, after which the answer
  // leaves the key out. The environments were not sent and stay as they were.
  EXPECT_FALSE(put.json["data"].contains("rule_config"));
  EXPECT_EQ(put.json["data"]["environments"], Json{"prod"});
  EXPECT_EQ(put.json["data"]["enabled"], false);
  // "x" is not one of validRuleTypes(), so Update refuses it before a column is written.
  EXPECT_EQ(Call("PUT", "/security-policies/" + std::to_string(id), {{"rule_type", "x"}}).status, 400);
  auto enabled = Call("POST", "/security-policies/" + std::to_string(off) + "/enable");
  EXPECT_EQ(enabled.json["data"]["enabled"], true);
  // "templates" is an id for the methods that have no fixed path there.
  auto templ = Call("PUT", "/security-policies/templates", Json::object());
  EXPECT_EQ(templ.status, 400);
  EXPECT_EQ(templ.json["message"], "invalid id: templates");

  // A global policy: super principals only, on every route by id.
  auto global = Call("POST", "/security-policies/templates/部署必须签名/apply", nullptr, "super");
  ASSERT_EQ(global.status, 201) << global.body;
  const std::string g = "/security-policies/" + std::to_string(global.json["data"]["id"].get<uint64_t>());
  // The list has the global policy first; another project's member sees nothing of mine.
  auto list = Call("GET", P(mine) + "/security-policies");
  // The three are the global policy, "no-latest" and "off". The sort starts with project_id, so
  // project 0 leads although its policy was created last.
  ASSERT_EQ(list.json["data"].size(), 3u);
  EXPECT_EQ(list.json["data"][0]["project_id"], 0);
  EXPECT_EQ(Call("GET", "/security-policies/" + std::to_string(id), nullptr, "u2").status, 403);

  // DELETE stands last because the super principal's call succeeds on each route. An earlier
  // deletion would turn the later answers into 404. The empty object sent with PUT changes no
  // column and still answers 200.
  for (auto [method, path] : {std::pair{"GET", g}, {"PUT", g}, {"POST", g + "/enable"}, {"POST", g + "/disable"},
                              {"DELETE", g}}) {
    auto a = Call(method, path, std::string(method) == "PUT" ? Json::object() : Json(nullptr));
    EXPECT_EQ(a.status, 403) << method << " " << path;
    EXPECT_EQ(a.json["message"], "无权访问项目 0 的资源（非项目成员）");
    EXPECT_EQ(Call(method, path, std::string(method) == "PUT" ? Json::object() : Json(nullptr), "super").status,
              200);
  }
  // Drops the events of the calls above, so that the count below covers the two deletions alone.
  events.clear();
  auto del = Call("DELETE", "/security-policies/" + std::to_string(id));
  EXPECT_EQ(del.json["data"], (Json{{"deleted", id}}));
  auto again = Call("DELETE", "/security-policies/" + std::to_string(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json["message"], "security policy " + std::to_string(id) + " not found");
  // One event for two deletions: the second, answered with 404, is not audited.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "SECURITY_POLICY_DELETE");
}

TEST_P(SecurityHandlerTest, Templates) {
  auto list = Call("GET", "/security-policies/templates");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["data"].size(), 5u);
  // The answer keeps the order of ListTemplates(), where this is the third entry.
  EXPECT_EQ(list.json["data"][2]["name"], "Critical 漏洞拒绝");

  // %20 is the blank within the name. The handler works with the decoded name, as the audit
  // details further down show.
  const std::string apply = "/security-policies/templates/Critical%20漏洞拒绝/apply";
  // Refusals of the apply route. Leaving project_id out asks for a global policy, yet writing
  // project_id=0 is refused like any text that is not a positive number.
  struct Case {
    std::string path, user;
    int status;
    std::string message;
  } refused[] = {
      {"/security-policies/templates/%20%20/apply", "super", 400, "模板名称不能为空"},
      {apply + "?project_id=0", "super", 400, "invalid project_id: 0"},
      {apply + "?project_id=abc", "super", 400, "invalid project_id: abc"},
      {apply + "?project_id=999", "super", 404, "项目 999 不存在"},
      {apply + "?project_id=" + std::to_string(theirs), "u1", 403,
       "无权访问项目 " + std::to_string(theirs) + " 的资源（非项目成员）"},
      // A global policy needs a super principal.
      {apply, "u1", 403, "无权访问项目 0 的资源（非项目成员）"},
  };
  for (const auto& k : refused) {
    auto a = Call("POST", k.path, nullptr, k.user);
    EXPECT_EQ(a.status, k.status) << k.path;
    EXPECT_EQ(a.json["message"], k.message) << k.path;
  }
  // These refusals leave no audit event, unlike the unknown template below.
  EXPECT_TRUE(events.empty());

  // The second call finds the first policy by project and name and returns it unchanged. Both
  // answers are 201 with one id, and both calls are audited.
  auto first = Call("POST", apply + "?project_id=" + std::to_string(mine));
  auto second = Call("POST", apply + "?project_id=" + std::to_string(mine));
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(first.json["data"]["id"], second.json["data"]["id"]);
  // This name gets past the blank check and the access check, so ApplyTemplate itself fails. That
  // failure is audited with an empty ref, as there is no policy to refer to, and with the error's
  // text as the reason.
  auto missing = Call("POST", "/security-policies/templates/nope/apply", nullptr, "super");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["code"], 40401);
  ASSERT_EQ(events.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(events[i].result, "success");
    EXPECT_EQ(events[i].ref, first.json["data"]["id"].dump());
    EXPECT_EQ(events[i].details, (Json{{"template", "Critical 漏洞拒绝"}, {"project_id", mine}}));
  }
  EXPECT_EQ(events[2].result, "failed");
  EXPECT_EQ(events[2].ref, "");
  EXPECT_EQ(events[2].details,
            (Json{{"template", "nope"}, {"project_id", 0}, {"reason", "POLICY_TEMPLATE_NOT_FOUND: 策略模板 \"nope\" 不存在"}}));
}

TEST_P(SecurityHandlerTest, GateOnDemand) {
  // No severity is sent, so Create stores "warn". Together with the "deny" policy below, the
  // resource data alone then decides which of the three decisions comes out.
  AddPolicy(mine, {{"name", "limits"}, {"category", "deploy"}, {"rule_type", "require_resource_limits"}});
  AddPolicy(mine, {{"name", "sig"}, {"category", "deploy"}, {"rule_type", "require_signature"}, {"severity", "deny"}});
  // A project of 0 means `mine` here, so this helper cannot ask for an evaluation of the global
  // scope.
  auto eval = [&](const Json& data, const std::string& user = "u1", uint64_t project = 0) {
    return Call("POST", "/security-gate/evaluate",
                {{"project_id", project ? project : mine}, {"resource_type", "deployment"}, {"resource_id", "r1"},
                 {"resource_data", data}},
                user);
  };
  // Meets both policies. The rule looks for the limits declaration and not at its value, so an
  // empty one is enough.
  auto allow = eval({{"digest", "d"}, {"signer_id", "s"}, {"config", {{"resources", {{"limits", {}}}}}}});
  ASSERT_EQ(allow.status, 200) << allow.body;
  EXPECT_EQ(allow.json["data"]["decision"], "allow");
  // No violations are written as null, not as an empty list. The policy count still covers both
  // enabled policies.
  EXPECT_EQ(allow.json["data"]["violations"], nullptr);
  EXPECT_EQ(allow.json["data"]["policy_count"], 2);
  EXPECT_FALSE(allow.json["data"].contains("project_id"));
  // Without a config only "limits" is violated; its severity is "warn", so the answer stays 200.
  auto warn = eval({{"digest", "d"}, {"signer_id", "s"}});
  ASSERT_EQ(warn.status, 200);
  EXPECT_EQ(warn.json["data"]["decision"], "warn");
  EXPECT_EQ(warn.json["data"]["violations"][0]["policy_name"], "limits");

  auto deny = eval(Json::object());
  ASSERT_EQ(deny.status, 403) << deny.body;
  EXPECT_EQ(deny.json["code"], 40301);
  // The message names each violation, the "warn" one too, in the order of the policy ids. The full
  // evaluation comes along in the data of the 403 answer.
  EXPECT_EQ(deny.json["message"],
            "AUTHZ_ERROR: 部署被安全策略拒绝: limits: 部署配置未声明 resources.limits; "
            "sig: 制品缺少签名信息（digest/signer_id 未全部提供）");
  EXPECT_EQ(deny.json["data"]["decision"], "deny");
  EXPECT_EQ(deny.json["data"]["violations"].size(), 2u);
  ASSERT_EQ(events.size(), 5u);  // two creations, three evaluations
  EXPECT_EQ(events[4].result, "denied");
  EXPECT_EQ(events[4].ref, "r1");
  EXPECT_EQ(events[4].details, (Json{{"project_id", mine}, {"resource_type", "deployment"}, {"decision", "deny"}}));

  // Refused before anything is evaluated or recorded.
  auto rows = db::Count<PolicyEvaluation>(ctx, db, "");
  auto outsider = eval(Json::object(), "u1", theirs);
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.json["message"], "无权访问项目 " + std::to_string(theirs) + " 的资源（非项目成员）");
  // A JSON text where an object is needed. Evaluate decodes the data before it loads policies or
  // stores a row, so this request leaves no trace in the table.
  auto bad = eval("not an object");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json["message"].get<std::string>().starts_with("解析资源数据失败: ")) << bad.body;
  EXPECT_EQ(Call("POST", "/security-gate/evaluate", {{"project_id", -1}}).status, 400);
  EXPECT_EQ(db::Count<PolicyEvaluation>(ctx, db, ""), rows);
  EXPECT_EQ(events.size(), 5u);
}

TEST_P(SecurityHandlerTest, BillsOfMaterials) {
  const uint64_t a = AddArtifact(mine, "web");
  const std::string sbom = "/artifacts/" + std::to_string(a) + "/sbom";
  // The body is read before the artifact.
  for (const char* body : {"", " \n"}) {
    // Artifact 999 does not exist, so a 400 in place of a 404 proves the order. A body of white
    // space alone counts as empty.
    auto empty = srv->Call("POST", "/artifacts/999/sbom", body, "u1");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json["message"], "invalid JSON body: EOF") << empty.body;
  }
  EXPECT_EQ(Call("POST", "/artifacts/999/sbom", Json::object()).json["message"], "artifact 999 not found");
  EXPECT_EQ(Call("POST", sbom, Json::object(), "u2").status, 403);

  auto spdx = Call("POST", sbom, Json::object());
  ASSERT_EQ(spdx.status, 200) << spdx.body;
  EXPECT_EQ(spdx.json["data"]["format"], "spdx");
  auto cdx = Call("POST", sbom, {{"format", " CycloneDX "}});
  ASSERT_EQ(cdx.status, 200);
  EXPECT_EQ(cdx.json["data"]["id"], spdx.json["data"]["id"]);
  EXPECT_EQ(cdx.json["data"]["sbom_data"]["bomFormat"], "CycloneDX");
  for (auto [query, status] : {std::pair{"", 404}, {"?format=spdx", 404}, {"?format=CYCLONEDX", 404},
                               {"?format=%20cyclonedx%20", 200}}) {
    auto got = Call("GET", sbom + query);
    EXPECT_EQ(got.status, status) << query;
    if (status == 404) {
      EXPECT_EQ(got.json["message"], "制品 SBOM 未生成，请先调用 POST /artifacts/:id/sbom");
    }
  }
  // Only the two generations that succeeded are audited; the refused requests and the reads are
  // not.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].details, (Json{{"artifact", "web"}, {"format", "cyclonedx"}}));
}

TEST_P(SecurityHandlerTest, ScansAndVulnerabilityViews) {
  // The order of creation matters: the project view below is checked by index, with this artifact
  // at 0, "clean" at 1 and "vulnerable" at 2.
  const uint64_t unscanned = AddArtifact(mine, "unscanned");
  const uint64_t clean = AddArtifact(mine, "clean");
  const uint64_t vulnerable = AddArtifact(mine, "vulnerable");
  const std::string vulns = "/artifacts/" + std::to_string(clean) + "/vulnerabilities";
  auto before = Call("GET", vulns);
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.json["message"], "制品尚未扫描，请先调用 POST /artifacts/:id/scan");
  auto scan = Call("POST", "/artifacts/" + std::to_string(clean) + "/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.json["data"]["status"], "clean");
  auto after = Call("GET", vulns);
  ASSERT_EQ(after.status, 200);
  // A scanned artifact without findings gives an empty list, while one that was not scanned gave
  // the 404 above.
  EXPECT_EQ(after.json["data"]["findings"], Json::array());
  EXPECT_EQ(after.json["data"]["report"]["id"], scan.json["data"]["id"]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].details, (Json{{"report_id", scan.json["data"]["id"]}, {"status", "clean"}}));

  // A report whose findings have the severities critical, CRITICAL and unknown.
  VulnReport r{.ArtifactID = vulnerable, .Scanner = "vantri_builtin", .Status = "vulnerable"};
  // Written straight to the table, so the artifact's own scan status stays as it was.
  ASSERT_TRUE(db::Insert(ctx, db, r));
  for (const char* sev : {"critical", "CRITICAL", "unknown"}) {
    VulnFinding f{.ReportID = r.ID, .VulnID = "X", .Severity = sev};
    ASSERT_TRUE(db::Insert(ctx, db, f));
  }
  auto project = Call("GET", P(mine) + "/vulnerabilities");
  ASSERT_EQ(project.status, 200) << project.body;
  const Json& d = project.json["data"];
  EXPECT_EQ(d["artifact_count"], 3);
  EXPECT_EQ(d["vulnerable_count"], 1);
  // One finding is counted as critical. "CRITICAL" and "unknown" both land in low, so the three
  // findings split into 1 and 2.
  EXPECT_EQ(d["totals"], (Json{{"critical", 1}, {"high", 0}, {"medium", 0}, {"low", 2}}));
  ASSERT_EQ(d["artifacts"].size(), 3u);
  EXPECT_EQ(d["artifacts"][0]["artifact_id"], unscanned);
  // An artifact without a report has no report key. The clean one has a report but no findings
  // key, unlike the empty list in its own view.
  EXPECT_FALSE(d["artifacts"][0].contains("report"));
  EXPECT_FALSE(d["artifacts"][1].contains("findings"));
  EXPECT_TRUE(d["artifacts"][1].contains("report"));
  EXPECT_EQ(d["artifacts"][2]["findings"].size(), 3u);
  EXPECT_EQ(d["artifacts"][1]["scan_status"], "clean");

  // A project without artifacts still answers with the full set of keys, zeros and an empty list.
  auto none = Call("GET", P(theirs) + "/vulnerabilities", nullptr, "super");
  EXPECT_EQ(none.json["data"], (Json{{"project_id", theirs}, {"artifact_count", 0}, {"vulnerable_count", 0},
                                     {"totals", {{"critical", 0}, {"high", 0}, {"medium", 0}, {"low", 0}}},
                                     {"artifacts", Json::array()}}));
  auto report = Call("GET", P(mine) + "/compliance-report");
  ASSERT_EQ(report.status, 200);
  // This count reads the artifacts' scan status, which only the real scan of "clean" has changed.
  // The finding count below goes through the report rows, so it includes the three inserted by
  // hand.
  EXPECT_EQ(report.json["data"]["scanned_artifacts"], 1);
  EXPECT_EQ(report.json["data"]["vuln_count"], 3);
}

// Parameterised tests run only through an instantiation, which this line supplies for the fixture.
VT_INSTANTIATE_DIALECTS(SecurityHandlerTest);

}  // namespace
}  // namespace vantri::dorvane::security
