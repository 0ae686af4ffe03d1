// The report routes as the server wires them: the write guard of "report",
// path numbers, the author, object deletion by its own id, graph snapshots
// and generation under the caller's read filter, and who opens a report.
#include "platform/text/text.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class ReportRoutesTest : public testing::ServerTest {
 protected:
  // An empty token stands for the administrator, so a request without any sign-in has to go
  // through Call directly.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") {
    return Call(method, "/api/v1/reports" + path, body, token.empty() ? admin_token : token);
  }
  // `extra` is spliced in before the closing brace and must start with a comma:
  // `,"author":"someone"` gives {"title":"r","author":"someone"}. The status check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string NewReport(const std::string& token, const std::string& extra = "") {
    auto made = Api("POST", "", R"({"title":"r")" + extra + "}", token);
    EXPECT_EQ(made.status, 201) << made.body;
    return std::to_string(made.json["data"]["id"].get<uint64_t>());
  }
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void Policy(const std::string& body) { ASSERT_EQ(Call("POST", "/api/v1/access-policies", body, admin_token).status, 201); }
};

TEST_F(ReportRoutesTest, DeletesPassTheCheckOfReportWhileReadsAndExportsDoNot) {
  const std::string id = NewReport(user_token);
  auto obj = Api("POST", "/" + id + "/objects", R"({"object_type":"graph"})", user_token);
  ASSERT_EQ(obj.status, 201) << obj.body;
  const std::string oid = std::to_string(obj.json["data"]["id"].get<uint64_t>());
  // The deny needs the role User, the type report and the delete action together. The
  // administrator's delete at the end is outside it by role.
  Policy(R"({"name":"no-report-deletes","effect":"deny","subject_attrs":{"role":"User"},
             "resource_attrs":{"type":"report"},"action":"execute:delete"})");
  // Deleting an object is guarded as "report" as well, so one policy covers both paths. Both are
  // refused, which leaves the report in place for the reads below.
  for (const std::string& path : {"/" + id, "/" + id + "/objects/" + oid}) {
    auto denied = Api("DELETE", path, "", user_token);
    EXPECT_EQ(denied.status, 403) << path;
    EXPECT_EQ(denied.body, R"({"code":"ABAC_DENIED","error":"ABAC 策略禁止该操作"})");
  }
  for (const char* read : {"", "/html", "/pdf", "/docx", "/objects", "/versions"})
    EXPECT_EQ(Api("GET", "/" + id + read, "", user_token).status, 200) << read;
  // Last, since it removes the report that the reads need.
  EXPECT_EQ(Api("DELETE", "/" + id, "", admin_token).status, 200);
}

TEST_F(ReportRoutesTest, PathNumbersAuthorsAndObjectsOfAnotherReport) {
  // The first three fail on the number in the path, before any report is looked up: the answer
  // names the bad part and not a missing report. The fourth is a well-formed id, so it gets as far
  // as the lookup and its own code.
  const struct {
    std::string method, path, answer;
  } cases[] = {
      {"GET", "/abc", R"({"code":"INVALID_REQUEST","error":"invalid id: abc"})"},
      {"DELETE", "/1/objects/x", R"({"code":"INVALID_REQUEST","error":"invalid object_id: x"})"},
      {"POST", "/1/versions/-1/restore", R"({"code":"INVALID_REQUEST","error":"invalid version: -1"})"},
      {"GET", "/424242", R"({"code":"BRENNIC_REPORT_NOT_FOUND","error":"报告 424242 不存在"})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Api(tc.method, tc.path).body, tc.answer) << tc.path;
  // Sent without a token, which Api would have replaced by the administrator's.
  EXPECT_EQ(Call("GET", "/api/v1/reports/templates").status, 401);

  // The author is compared with the user id the server reports for this token, not with a sign-in
  // name.
  auto me = Call("GET", "/api/v1/auth/me", "", user_token);
  const std::string user_id = me.json["data"].value("user_id", "");
  // The author is the caller, whatever a body says, and stays on update.
  const std::string first = NewReport(user_token), second = NewReport(user_token, R"(,"author":"someone")");
  EXPECT_EQ(Api("GET", "/" + first).json["data"]["author"], user_id);
  EXPECT_EQ(Api("GET", "/" + second).json["data"]["author"], user_id);
  // One update names another author and the next leaves the field out: the first must not replace
  // the stored author, the second must not clear it.
  ASSERT_EQ(Api("PUT", "/" + second, R"({"title":"r2","author":"someone"})", user_token).status, 200);
  ASSERT_EQ(Api("PUT", "/" + second, R"({"title":"r2"})", user_token).status, 200);
  EXPECT_EQ(Api("GET", "/" + second).json["data"]["author"], user_id);

  auto obj = Api("POST", "/" + second + "/objects", R"({"object_type":"timeline"})");
  ASSERT_EQ(obj.status, 201) << obj.body;
  const std::string oid = std::to_string(obj.json["data"]["id"].get<uint64_t>());
  // The object belongs to the second report but is deleted under the path of the first. The
  // object's own id decides, so the call succeeds and the second report's list is then empty.
  EXPECT_EQ(Api("DELETE", "/" + first + "/objects/" + oid).body, R"({"code":0,"data":{"deleted":)" + oid + "}}");
  EXPECT_EQ(Api("GET", "/" + second + "/objects").json["data"].size(), 0u);
}

TEST_F(ReportRoutesTest, SnapshotsAndGenerationSeeTheGraphAsTheCallerDoes) {
  ASSERT_EQ(Call("POST", "/api/v1/graph/nodes",
                 R"({"id":"rr:open","type":"person","label":"公开","properties":{"phone":"13812345678"}})", admin_token)
                .status,
            201);
  ASSERT_EQ(Call("POST", "/api/v1/graph/nodes",
                 R"({"id":"rr:secret","type":"person","label":"机密","properties":{"classification":"secret"}})",
                 admin_token)
                .status,
            201);
  // In force before the snapshots are taken, so this test covers what is captured. It names no
  // resource type and so applies to whatever carries the classification.
  Policy(R"({"name":"no-secret","effect":"deny","subject_attrs":{"role":"User"},
             "resource_attrs":{"classification":"secret"},"action":"read"})");
  const std::string id = NewReport(user_token);
  // Creates the object as `token` but reads it back as the administrator. A node missing from the
  // result was therefore not captured, and not merely hidden from the reader.
  auto snapshot_of = [&](const std::string& token) {
    auto obj = Api("POST", "/" + id + "/objects", R"({"object_type":"graph"})", token);
    EXPECT_EQ(obj.status, 201) << obj.body;
    auto list = Api("GET", "/" + id + "/objects");
    for (const auto& o : list.json["data"])
      if (o["id"] == obj.json["data"]["id"]) return o["data_snapshot"].dump();
    // Without a matching id the whole answer is returned, so that a failed check below can print
    // it.
    return list.body;
  };
  const std::string seen_by_user = snapshot_of(user_token), seen_by_admin = snapshot_of(admin_token);
  EXPECT_EQ(seen_by_user.find("rr:secret"), std::string::npos);
  EXPECT_NE(seen_by_user.find("rr:open"), std::string::npos) << seen_by_user;
  // The open node stays in the snapshot, but its phone number must not appear in full.
  EXPECT_EQ(seen_by_user.find("13812345678"), std::string::npos) << seen_by_user;
  // Shows that the node was there to capture, without which its absence from the user's snapshot
  // would prove nothing.
  EXPECT_NE(seen_by_admin.find("rr:secret"), std::string::npos);

  // Generation still succeeds for an entity the caller may not read; its section says that the
  // entity does not exist.
  auto gen = Api("POST", "/generate", R"({"title":"g","sections":[{"kind":"entity","entity_id":"rr:secret"}]})",
                 user_token);
  ASSERT_EQ(gen.status, 201) << gen.body;
  auto html = Api("GET", "/" + std::to_string(gen.json["data"]["id"].get<uint64_t>()) + "/html", "", user_token);
  EXPECT_NE(html.body.find("<p>实体 rr:secret 不存在。</p>"), std::string::npos) << html.body;
  // The id may appear, as the caller sent it; the label would give away stored data.
  EXPECT_EQ(html.body.find("机密"), std::string::npos);
}

// A report opens to its author and administrators; another signed-in user
// meets it as a missing one on every route, in the list, in exports of a
// report that embeds its objects and in search.
TEST_F(ReportRoutesTest, AReportOpensToItsAuthorAndAdministratorsOnly) {
  ASSERT_EQ(Call("POST", "/api/v1/auth/register", R"({"username":"bob","password":"bob-pass-1"})").status, 201);
  const std::string bob = SignIn("bob", "bob-pass-1");
  // The rare word in the summary is what the searches below look for.
  const std::string id = NewReport(user_token, R"(,"summary":"quarzite ledger")");
  auto obj = Api("POST", "/" + id + "/objects", R"({"object_type":"timeline"})", user_token);
  ASSERT_EQ(obj.status, 201) << obj.body;
  const std::string oid = std::to_string(obj.json["data"]["id"].get<uint64_t>());
  // The same answer as for an id that was never used, so bob cannot tell that the report exists.
  const std::string missing = R"({"code":"BRENNIC_REPORT_NOT_FOUND","error":"报告 )" + id + R"( 不存在"})";
  // The delete stands last: had it got through earlier, the routes after it would answer 404 for
  // the wrong reason. The restore must also name the report as missing, and not the version.
  const struct {
    std::string method, path, body;
  } routes[] = {
      {"GET", "/" + id, ""},
      {"PUT", "/" + id, R"({"title":"mine now","content":[]})"},
      {"POST", "/" + id + "/publish", ""},
      {"POST", "/" + id + "/archive", ""},
      {"GET", "/" + id + "/html", ""},
      {"GET", "/" + id + "/pdf", ""},
      {"GET", "/" + id + "/docx", ""},
      {"POST", "/" + id + "/duplicate", ""},
      {"GET", "/" + id + "/objects", ""},
      {"POST", "/" + id + "/objects", R"({"object_type":"graph"})"},
      {"POST", "/" + id + "/objects/refresh", ""},
      {"GET", "/" + id + "/versions", ""},
      {"POST", "/" + id + "/versions/1/restore", ""},
      {"DELETE", "/" + id, ""},
  };
  for (const auto& r : routes) {
    auto a = Api(r.method, r.path, r.body, bob);
    EXPECT_EQ(a.status, 404) << r.method << " " << r.path;
    EXPECT_EQ(a.body, missing) << r.method << " " << r.path;
  }
  // Kept out of the table because this route answers for the object, with a code of its own.
  EXPECT_EQ(Api("DELETE", "/" + id + "/objects/" + oid, "", bob).json["code"], "BRENNIC_REPORT_OBJECT_NOT_FOUND");
  // Checked before bob creates a report of his own, while his list must still be empty.
  EXPECT_EQ(Api("GET", "", "", bob).json["data"], Json::array());
  auto found = Call("GET", "/api/v1/search?q=quarzite", "", bob);
  EXPECT_EQ(found.json["data"]["categories"], Json::array()) << found.body;

  // Bob's own report that embeds the object shows it as missing.
  const std::string own = NewReport(bob, R"(,"content":[{"type":"embedded_object","data":{"object_id":)" + oid + "}}]");
  auto html = Api("GET", "/" + own + "/html", "", bob);
  EXPECT_NE(html.body.find("（嵌入对象 #" + oid + " 不存在，已跳过）"), std::string::npos) << html.body;
  // The administrator sees the object in the very same report, so the placeholder depends on the
  // reader and not on the stored content.
  EXPECT_NE(Api("GET", "/" + own + "/html").body.find("时间聚合"), std::string::npos);

  // The author and administrators see and change it.
  EXPECT_EQ(Api("GET", "", "", user_token).json["data"].size(), 1u);
  EXPECT_NE(Call("GET", "/api/v1/search?q=quarzite", "", user_token).body.find("quarzite"), std::string::npos);
  // The administrator's edit must reach the author: the title is read back with the user's token.
  EXPECT_EQ(Api("PUT", "/" + id, R"({"title":"edited"})", admin_token).status, 200);
  EXPECT_EQ(Api("GET", "/" + id, "", user_token).json["data"]["title"], "edited");
  EXPECT_EQ(Api("DELETE", "/" + id + "/objects/" + oid, "", user_token).status, 200);
  EXPECT_EQ(Api("DELETE", "/" + id, "", user_token).status, 200);
}

// A stored snapshot keeps what it held; each reader is shown it under their
// own read filter: a node, a feature and an event of an entity the reader
// may no longer read are left out of the object list and of the exports.
TEST_F(ReportRoutesTest, StoredSnapshotsShowEachReaderWhatTheyMayRead) {
  // The hidden node's classification is written in full-width letters while the policy below says
  // "secret". The deny applies only if the read filter compares the normal form.
  for (const char* node : {R"({"id":"sn:open","type":"person","label":"Opal","properties":{"phone":"13812345678"}})",
                           R"({"id":"sn:hidden","type":"person","label":"Hazel","properties":{"classification":"ｓｅｃｒｅｔ"}})"})
    ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", node, admin_token).status, 201);
  // One end of the edge stays readable, yet the edge has to disappear together with its hidden
  // end.
  ASSERT_EQ(Call("POST", "/api/v1/graph/edges", R"({"type":"knows","source":"sn:open","target":"sn:hidden"})",
                 admin_token)
                .status,
            201);
  const std::string yesterday = text::FormatRFC3339(text::Now() - std::chrono::hours(24));
  // Features and events carry no classification here. Only entity_id ties them to the hidden node,
  // so hiding them requires a decision about that entity.
  for (const char* entity : {"sn:open", "sn:hidden"}) {
    const std::string name = std::string("place of ") + entity;
    ASSERT_EQ(Call("POST", "/api/v1/map/features",
                   Json{{"name", name}, {"geometry_type", "point"}, {"coordinates", {116.4, 39.9}},
                        {"entity_id", entity}, {"properties", {{"mobile", "13912345678"}}}}
                       .dump(),
                   admin_token)
                  .status,
              201);
    ASSERT_EQ(Call("POST", "/api/v1/timeline/events",
                   Json{{"title", std::string("visit of ") + entity}, {"event_time", yesterday}, {"entity_id", entity}}.dump(),
                   admin_token)
                  .status,
              201);
  }
  const std::string id = NewReport(user_token);
  // The array is built by hand: a size above 1 means that something follows the "[", so the comma
  // comes only before the second and third block. The closing bracket is added in the update
  // below.
  std::string content = "[";
  for (const char* type : {"graph", "map", "timeline"}) {
    auto obj = Api("POST", "/" + id + "/objects", std::string(R"({"object_type":")") + type + R"("})", user_token);
    ASSERT_EQ(obj.status, 201) << obj.body;
    content += std::string(content.size() > 1 ? "," : "") + R"({"type":"embedded_object","data":{"object_id":)" +
               std::to_string(obj.json["data"]["id"].get<uint64_t>()) + "}}";
  }
  ASSERT_EQ(Api("PUT", "/" + id, R"({"title":"r","content":)" + content + "]}", user_token).status, 200);
  // Read before the policy exists, to show that the snapshots do hold the hidden node, feature and
  // event. Otherwise the checks for their absence would pass on empty data.
  const std::string before = Api("GET", "/" + id + "/objects", "", user_token).body;
  for (const char* held : {"sn:hidden", "place of sn:hidden", "visit of sn:hidden"})
    ASSERT_NE(before.find(held), std::string::npos) << held << " " << before;

  // Created after the snapshots were stored, so only filtering at the time of reading can hide
  // anything.
  Policy(R"({"name":"no-secret","effect":"deny","subject_attrs":{"role":"User"},
             "resource_attrs":{"classification":"secret"},"action":"read"})");
  const std::string listed = Api("GET", "/" + id + "/objects", "", user_token).body;
  const std::string html = Api("GET", "/" + id + "/html", "", user_token).body;
  // The object list and the HTML export are held to the same result. The label is checked besides
  // the id, since either could remain alone.
  for (const std::string& seen : {listed, html}) {
    for (const char* hidden : {"sn:hidden", "Hazel", "place of sn:hidden", "visit of sn:hidden"})
      EXPECT_EQ(seen.find(hidden), std::string::npos) << hidden << " " << seen;
    // Guards against a filter that drops whole snapshots: the items of the open entity must
    // remain.
    for (const char* shown : {"sn:open", "place of sn:open", "visit of sn:open"})
      EXPECT_NE(seen.find(shown), std::string::npos) << shown << " " << seen;
  }
  EXPECT_EQ(listed.find("knows"), std::string::npos) << listed;
  // The first number is the features' "mobile", the second the open node's "phone". Items that
  // stay visible must still not show them in full.
  EXPECT_EQ(listed.find("13912345678"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("13812345678"), std::string::npos) << listed;
  // What the snapshot held is still there for a reader who may see it.
  const std::string for_admin = Api("GET", "/" + id + "/objects").body;
  for (const char* held : {"sn:hidden", "place of sn:hidden", "visit of sn:hidden", "knows"})
    EXPECT_NE(for_admin.find(held), std::string::npos) << held;
}

}  // namespace
}  // namespace vantri::brennic::server
