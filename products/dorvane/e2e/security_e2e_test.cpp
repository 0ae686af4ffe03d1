// The security routes of the real dorvane program: an operator member scans,
// applies templates and asks the gate; both forms of a bill of materials
// pass a JSON-Schema validator (ajv) run as its own process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto/base64.h"
#include "products/dorvane/e2e/e2e_program.h"

namespace vantri::dorvane {
namespace {

using e2e::Bearer;

// s as one word of a shell command.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// One long sequence against one server process, where later steps read what earlier ones left
// behind. The exact table texts and the counts of 1 and 2 hold only for this order and number of
// calls, so an extra artifact or gate call placed earlier changes expectations further down.
TEST(DorvaneSecurityE2E, OperatorScansAppliesTemplatesAndAsksTheGate) {
  auto proc = e2e::NewProcess();
  auto started = proc.Start(e2e::Launch());
  ASSERT_TRUE(started) << ErrorText(started.error());
  e2e::Caller api(proc);
  // Every admin call below carries this token, so an empty one ends the test here instead of
  // showing up as a row of failed requests.
  const std::string admin = api.Login("admin", e2e::kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // A project with an operator member; the member's project only.
  auto p1 = api.Do("POST", "/api/v1/projects", {{"name", "shop"}}, Bearer(admin));
  // The operator is never made a member of bank, so it serves below as the project whose requests
  // must be refused.
  auto p2 = api.Do("POST", "/api/v1/projects", {{"name", "bank"}}, Bearer(admin));
  ASSERT_EQ(p1.status, 201) << p1.body;
  const uint64_t shop_id = p1.json["data"]["id"], bank_id = p2.json["data"]["id"];
  const std::string shop = "/api/v1/projects/" + std::to_string(shop_id);
  auto user = api.Do("POST", "/api/v1/users", {{"username", "ops1"}, {"password", "ops1-password"}}, Bearer(admin));
  ASSERT_EQ(user.status, 201) << user.body;
  // The user id arrives as a JSON string while the project ids are numbers, hence the different
  // C++ types.
  const std::string ops_id = user.json["data"]["id"];
  uint64_t operator_role = 0;
  const auto roles = api.Do("GET", "/api/v1/roles", nullptr, Bearer(admin));
  // The role is found by its name, so the test does not depend on the id it was given. Zero stays
  // in place if no role matches, and the next assertion catches that.
  for (const auto& r : roles.json["data"])
    if (r["role_name"] == "operator") operator_role = r["id"];
  ASSERT_NE(operator_role, 0u);
  // The role is given twice: here to the user as such, then as a membership in shop alone. The
  // first call answers 200, the second 201.
  EXPECT_EQ(api.Do("POST", "/api/v1/users/" + ops_id + "/roles", {{"role_id", operator_role}}, Bearer(admin)).status,
            200);
  EXPECT_EQ(
      api.Do("POST", shop + "/members", {{"user_id", ops_id}, {"role_id", operator_role}}, Bearer(admin)).status, 201);
  const std::string ops = api.Login("ops1", "ops1-password");

  // Two artifacts of the shop: nginx 1.22.0 with its file, a bundle without a digest.
  auto nginx = api.Do("POST", shop + "/artifacts",
                      {{"name", "nginx"}, {"version", "1.22.0"}, {"type", "docker_image"}, {"file_name", "nginx.tar"},
                       {"file_data", crypto::EncodeBase64("image bytes")}},
                      Bearer(admin));
  ASSERT_EQ(nginx.status, 201) << nginx.body;
  // The explicit get is needed because std::to_string has several numeric overloads and a bare
  // JSON value would not select one.
  const std::string a1 = "/api/v1/artifacts/" + std::to_string(nginx.json["data"]["id"].get<uint64_t>());
  // This artifact is never scanned, which gives the vulnerability totals and the table check below
  // a second, untouched row.
  auto bundle = api.Do("POST", shop + "/artifacts", {{"name", "web bundle"}, {"version", "7"}}, Bearer(admin));
  ASSERT_EQ(bundle.status, 201) << bundle.body;
  const std::string a2 = "/api/v1/artifacts/" + std::to_string(bundle.json["data"]["id"].get<uint64_t>());

  // The operator scans: nginx 1.22.0 has a critical advisory.
  auto scan = api.Do("POST", a1 + "/scan", nullptr, Bearer(ops));
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.json["data"]["status"], "vulnerable");
  EXPECT_EQ(scan.json["data"]["total_critical"], 1);
  const std::string report_file = scan.json["data"]["scan_result_path"];
  // The path is relative to the server's working directory. Dumping a numeric id yields its bare
  // digits, so id 1 gives report_1.json.
  EXPECT_EQ(report_file, "data/security/reports/report_" + scan.json["data"]["id"].dump() + ".json");
  // The report is read from disk and compared with the response, so the two have to agree on the
  // status.
  auto file = json::Parse(e2e::Shell("cat " + Quoted((proc.WorkDir() / report_file).string())));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["status"], "vulnerable");
  EXPECT_EQ((*file)["findings"][0]["vuln_id"], "CVE-2024-27080");
  auto project = api.Do("GET", shop + "/vulnerabilities", nullptr, Bearer(ops));
  EXPECT_EQ(project.json["data"]["totals"]["critical"], 1);
  // The count covers both artifacts of the project, including the unscanned one.
  EXPECT_EQ(project.json["data"]["artifact_count"], 2);
  // The query returns one line per row with columns joined by a bar. The second row shows that the
  // scan changed only its own artifact.
  EXPECT_EQ(e2e::SQLite(proc, "SELECT name, vulnerability_scan_status FROM artifacts ORDER BY id"),
            "nginx|vulnerable\nweb bundle|unscanned\n");

  // Templates: on the member's project; a global policy is for administrators.
  const std::string apply = "/api/v1/security-policies/templates/Critical%20漏洞拒绝/apply";
  // The project_id in the query ties the policy to shop. Without it the same request asks for a
  // global policy and gets 403, and with bank's id it fails for want of membership.
  auto applied = api.Do("POST", apply + "?project_id=" + std::to_string(shop_id), nullptr, Bearer(ops));
  ASSERT_EQ(applied.status, 201) << applied.body;
  EXPECT_EQ(api.Do("POST", apply, nullptr, Bearer(ops)).status, 403);
  EXPECT_EQ(api.Do("POST", apply + "?project_id=" + std::to_string(bank_id), nullptr, Bearer(ops)).status, 403);
  // Creating a policy needs security:write, which the operator lacks.
  EXPECT_EQ(api.Do("POST", shop + "/security-policies",
                   {{"name", "x"}, {"category", "deploy"}, {"rule_type", "custom"}}, Bearer(ops))
                .status,
            403);

  // The gate: the scan's critical finding denies, with the evaluation as data.
  const Json request{{"project_id", shop_id},
                     {"resource_type", "deployment"},
                     {"resource_id", "shop:web"},
                     {"resource_data", {{"digest", nginx.json["data"]["sha256"]}, {"vulns", {{{"severity", "critical"}}}}}}};
  // The template applied above is what turns the critical entry in vulns into a denial, so this
  // call has to follow that step.
  auto denied = api.Do("POST", "/api/v1/security-gate/evaluate", request, Bearer(ops));
  ASSERT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(denied.json["code"], 40301);
  // The text joins the error name, a fixed sentence, the policy's name and the reason, so renaming
  // the template or rewording the rule breaks this line.
  EXPECT_EQ(denied.json["message"], "AUTHZ_ERROR: 部署被安全策略拒绝: Critical 漏洞拒绝: 制品存在 critical 级漏洞");
  EXPECT_EQ(denied.json["data"]["decision"], "deny");
  Json clean = request;
  // Only vulns differs from the denied request. The digest still belongs to the artifact marked
  // vulnerable, yet the expected answer is allow.
  clean["resource_data"]["vulns"] = Json::array();
  auto allowed = api.Do("POST", "/api/v1/security-gate/evaluate", clean, Bearer(ops));
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.json["data"]["decision"], "allow");
  // The same harmless request for bank is refused for the project alone.
  clean["project_id"] = bank_id;
  EXPECT_EQ(api.Do("POST", "/api/v1/security-gate/evaluate", clean, Bearer(ops)).status, 403);
  // Two rows for three gate calls: the refused bank request leaves no evaluation behind. The allow
  // row ends in an empty policy name because no policy decided it.
  EXPECT_EQ(e2e::SQLite(proc, "SELECT decision, resource_id, policy_name FROM policy_evaluation_results ORDER BY id"),
            "deny|shop:web|Critical 漏洞拒绝\nallow|shop:web|\n");
  auto compliance = api.Do("GET", shop + "/compliance-report", nullptr, Bearer(ops));
  // One of the two recorded evaluations was a denial.
  EXPECT_EQ(compliance.json["data"]["denied_count"], 1);
  EXPECT_EQ(compliance.json["data"]["vulnerable_artifacts"], 1);

  // Bills of materials in both forms, with and without a digest, checked by ajv.
  std::vector<std::string> docs;
  // Only the first element spells out std::pair; the other three convert to its type. The pair
  // holds the format as a plain character pointer, so names of different lengths fit one list.
  for (const auto& [artifact, format] : {std::pair{a1, "cyclonedx"}, {a1, "spdx"}, {a2, "cyclonedx"}, {a2, "spdx"}}) {
    auto made = api.Do("POST", artifact + "/sbom", {{"format", format}}, Bearer(ops));
    ASSERT_EQ(made.status, 200) << made.body;
    auto got = api.Do("GET", artifact + "/sbom?format=" + format, nullptr, Bearer(ops));
    ASSERT_EQ(got.status, 200) << got.body;
    // docs grows by one per round, so the files are sbom-0.json to sbom-3.json.
    const auto path = proc.WorkDir() / ("sbom-" + std::to_string(docs.size()) + ".json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // validator opens it.
    std::ofstream(path) << got.json["data"]["sbom_data"].dump();
    docs.push_back(Quoted(path.string()));
  }
  const std::string script = std::string(VANTRI_SOURCE_DIR) + "/products/dorvane/e2e/sbom_schemas/validate.sh";
  std::string cmd = "bash " + Quoted(script) + " " + Quoted(SBOM_NODE_DIR);
  for (const auto& d : docs) cmd += " " + d;
  // Shell hands back text, so the exit status is appended to the output. The semicolon makes the
  // echo run after a failed validation too.
  const std::string out = e2e::Shell(cmd + "; echo exit=$?");
  // Exit status 77 from the script means skip. The macro returns from the test at this point, so
  // the shutdown check below does not run, while expectations that failed earlier still count as
  // failures.
  if (out.find("exit=77") != std::string::npos) GTEST_SKIP() << out;
  // The 4 is the number of artifact and format pairs in the loop above and must change with that
  // list.
  EXPECT_NE(out.find("4 passed, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;

  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::dorvane
