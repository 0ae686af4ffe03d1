// The deployment gate as the program wires it: installed in the
// desired-state service, deciding with the project's policies and the scan
// findings of the release's artifacts.
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/gitops/gitops_testing.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/hub/hub.h"
#include "products/dorvane/security/policy.h"
#include "products/dorvane/security/records.h"
#include "products/dorvane/server/handler_testing.h"
#include "products/dorvane/server/security_wiring.h"

namespace vantri::dorvane::server {
namespace {

// 64 characters, the length of a SHA-256 digest in hex. Draft puts it in each declaration, so an
// artifact stored with the same value supplies the findings the gate sees.
const std::string kDigest(64, 'd');

// Scanned writes artifact, report and findings straight to the database, while Draft and the tests
// go through the server's own services, so the gate is reached as it is wired.
class SecurityGateTest : public testing::ServerTest {
 protected:
  // An artifact with one report holding findings of these severities.
  void Scanned(const std::string& name, const std::string& sha, const std::string& path,
               std::initializer_list<const char*> severities) {
    // Rows go in from parent to child, because each needs the ID that Insert filled in on the one
    // before. A failing ASSERT leaves only this helper; the calling test carries on.
    artifact::Artifact a{.ProjectID = 1, .Name = name, .Version = "1"};
    a.SHA256 = sha;
    a.StoragePath = path;
    ASSERT_TRUE(db::Insert(c, db_, a));
    security::VulnReport r{.ArtifactID = a.ID, .Scanner = "vantri_builtin", .Status = "vulnerable"};
    ASSERT_TRUE(db::Insert(c, db_, r));
    for (const char* s : severities) {
      security::VulnFinding f{.ReportID = r.ID, .VulnID = "X", .Severity = s};
      ASSERT_TRUE(db::Insert(c, db_, f));
    }
  }
  std::vector<std::string> Severities(const std::string& digest) {
    auto v = server->gate->findVulnsByDigest(c, digest);
    EXPECT_TRUE(v) << (v ? "" : ErrorText(v.error()));
    std::vector<std::string> out;
    if (v)
      for (const auto& e : *v) out.push_back(e["severity"]);
    // The gate's query has no ORDER BY, so the result is sorted to make comparisons independent of
    // row order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The target is quoted in the YAML so that surrounding spaces, as in " prod ", survive parsing.
  // A failed Create is reported as a test failure and yields 0.
  uint64_t Draft(const std::string& name, const std::string& target) {
    auto id = server->dsSvc->Create(c,
                                    "name: " + name + "\napp: shop\nversion: \"1\"\ndigest: " + kDigest +
                                        "\nsigner_id: ops\ntarget: \"" + target + "\"\ncomponents:\n  - name: web\n",
                                    "alice");
    EXPECT_TRUE(id) << (id ? "" : ErrorText(id.error()));
    return id ? *id : 0;
  }
  // A failed lookup and a missing row both give "", which matches no expected status, so the
  // comparison fails without dereferencing an empty result.
  std::string Status(uint64_t id) {
    auto s = server->dsRepo->GetByID(c, id);
    return s && *s ? (*s)->Status : "";
  }
};

TEST_P(SecurityGateTest, FindingsByDigestOrBundlePath) {
  EXPECT_TRUE(Severities("  ").empty());
  Scanned("by-sha", kDigest, "", {"high", "low", "high"});
  Scanned("bundle", "", "bundle://" + kDigest, {"critical"});
  Scanned("bare-path", "", kDigest, {"medium"});
  Scanned("other", std::string(64, 'e'), "", {"medium"});
  EXPECT_EQ(Severities(kDigest), (std::vector<std::string>{"critical", "high", "low"}));
  EXPECT_TRUE(Severities(std::string(64, 'f')).empty());
}

TEST_P(SecurityGateTest, ActivationObeysTheGlobalPolicies) {
  // The hub's activations are evaluated for project 0: the global policies.
  auto SecurityPolicy_ = server->secPolicySvc->ApplyTemplate(c, "Critical 漏洞拒绝", 0);
  ASSERT_TRUE(SecurityPolicy_);
  // This draft must be activated before Scanned runs: both drafts carry kDigest, so the critical
  // finding added below would count against it too.
  const uint64_t clean = Draft("clean", "prod");
  EXPECT_TRUE(server->dsSvc->Activate(c, clean));
  EXPECT_EQ(Status(clean), "active");

  Scanned("web", kDigest, "", {"critical"});
  const uint64_t risky = Draft("risky", " prod ");
  auto refused = server->dsSvc->Activate(c, risky);
  ASSERT_FALSE(refused);
  auto q = ierr::AsQuendel(refused.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "AUTHZ_ERROR");
  EXPECT_EQ(q->Status, 403);
  EXPECT_EQ(q->Detail, "部署被安全策略拒绝: Critical 漏洞拒绝: 制品存在 critical 级漏洞");
  EXPECT_EQ(Status(risky), "draft");
  // A refusal also leaves a stored evaluation with the decision "deny". Its ResourceID is the
  // project id and declaration name joined by the gate, here "0:risky".
  auto row = db::First<security::PolicyEvaluation>(c, db_, "decision = ?", {"deny"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->ResourceID, "0:risky");
  EXPECT_EQ((*row)->ResourceType, "deployment");

  // The policy limited to another environment lets it through.
  auto p = *SecurityPolicy_;
  // The critical finding is still there, but the gate trims " prod " to "prod", which is not in
  // the list ["staging"], so the policy no longer applies.
  p.Environments = security::JSON::From(Json{"staging"});
  ASSERT_TRUE(server->secPolicySvc->Update(c, *SecurityPolicy_, p));
  EXPECT_TRUE(server->dsSvc->Activate(c, risky));
}

// With the findings table gone the gate's query fails, and the gate must answer with an error
// rather than treat the artifact as having no findings.
TEST_P(SecurityGateTest, AFailedLookupRefuses) {
  ASSERT_TRUE(db_.Exec(c, "DROP TABLE vulnerability_findings"));
  const uint64_t id = Draft("blind", "prod");
  auto refused = server->dsSvc->Activate(c, id);
  ASSERT_FALSE(refused);
  auto q = ierr::AsQuendel(refused.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 500);
  EXPECT_TRUE(q->Detail.starts_with("查询声明关联漏洞失败: ")) << q->Detail;
  EXPECT_EQ(Status(id), "draft");
  // Without a policy service the gate refuses too.
  dorvaneSecurityGate unwired(db_, nullptr, log::Default());
  // The missing policy service is checked before the findings are queried, so this reports its own
  // message and not the failed lookup caused by the dropped table.
  auto none = unwired.EvaluateDeployment(c, 0, hub::DesiredStateDeclaration{.Name = "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(ierr::AsQuendel(none.error())->Detail, "部署安全门禁未初始化（policySvc 未注入）");
}

// A sync activates only what the target's project's policies allow; a
// refusal fails the run with the gate's 403.
TEST_P(SecurityGateTest, SyncsObeyTheTargetsProject) {
  // The folder stands in for the Git repository: its local path becomes the repository URL, and
  // the target's GitPath "d" selects the two declarations below it.
  gitops::testing::Folder folder;
  folder.Write("d/ok/declaration.yaml", gitops::testing::Declaration("ok"));
  folder.Write("d/debug/declaration.yaml", gitops::testing::Declaration("debug", "shop", "policy:\n  mode: DEBUG\n"));
  security::SecurityPolicy p{.ProjectID = 7, .Name = "no-debug", .Category = "config", .RuleType = "custom",
                             .RuleConfig = security::JSON::From(Json{{"pattern", "debug"}}), .Severity = "deny",
                             .Enabled = true};
  ASSERT_TRUE(server->secPolicySvc->Create(c, p));
  gitops::GitRepository repo{.ProjectID = 7, .Name = "shop", .URL = folder.path.string()};
  ASSERT_TRUE(server->gitRepoRepo->Create(c, repo));
  // Needs repo.ID, which Create sets, so the repository has to be stored before the target.
  gitops::SyncTarget t{.ProjectID = 7, .GitRepoID = repo.ID, .GitPath = "d", .SyncPolicy = "auto",
                       .Status = "active"};
  ASSERT_TRUE(server->gitTargetRepo->Create(c, t));
  auto run = server->gitopsEngine->Sync(c, t.ID, "manual", "alice");
  // Err holds the failure, so a true value here means the sync was refused, the reverse of the
  // Result checks elsewhere in these tests.
  ASSERT_TRUE(run.Err) << (run.History ? run.History->Status + " " + run.History->Error : "no history");
  auto q = ierr::AsQuendel(run.Err);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 403);
  EXPECT_NE(q->Detail.find("no-debug: 配置命中自定义规则模式 \"debug\""), std::string::npos) << q->Detail;
  ASSERT_TRUE(run.History);
  EXPECT_EQ(run.History->Status, "failed");
  // The refused declaration is stored all the same, but stays a draft.
  EXPECT_EQ(Status(server->dsRepo->GetByName(c, "debug")->value().ID), "draft");
  auto row = db::First<security::PolicyEvaluation>(c, db_, "decision = ?", {"deny"});
  ASSERT_TRUE(row && *row);
  // The project comes from the sync target, unlike a direct Activate, which is evaluated for
  // project 0.
  EXPECT_EQ((*row)->ProjectID, 7u);
  EXPECT_EQ((*row)->ResourceID, "7:debug");
}

// TEST_P cases run only through an instantiation, which supplies their parameter; this line does
// so for the whole suite.
VT_INSTANTIATE_DIALECTS(SecurityGateTest);

}  // namespace
}  // namespace vantri::dorvane::server
