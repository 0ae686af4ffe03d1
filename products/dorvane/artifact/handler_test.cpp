/*
 * Drives the artifact routes through a served router against a database, and checks the answers,
 * the stored rows, the files on disk and the audit events. SetUp builds the whole stack for each
 * test: tables, two projects, one membership, the handler and then the server. The audit callback
 * appends to `events`, so tests that count events clear the list after their own registrations.
 * Calls name their user as the last argument: "u1" belongs to one project, while "super" has no
 * membership row and still passes the access checks.
 */
#include "products/dorvane/artifact/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/dorvane/access/records.h"
#include "products/dorvane/artifact/artifact_testing.h"
#include "products/dorvane/scope/scope_testing.h"

namespace vantri::dorvane::artifact {
namespace {

namespace fs = std::filesystem;
using scope::testing::PrincipalServer;

// The routes on a served router (no permission checks: the server's), with
// "u1" a member of project `mine` and nobody a member of `theirs`.
class HandlerTest : public testing::ArtifactDBTest {
 protected:
  // One audit call as received. The result is left out because the callback checks it on the spot.
  struct Event {
    std::string type, ref;
    Json details;
  };

  void SetUp() override {
    ArtifactDBTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this line the
    // set-up would carry on in a skipped test.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<access::Project>(ctx, db));
    ASSERT_TRUE(db::Migrate<access::ProjectMember>(ctx, db));
    // Looping over the addresses lets each new id be written back to its variable. The comparison
    // gives 1 for `mine` and 0 for `theirs`, so the projects are named "p1" and "p0".
    for (uint64_t* id : {&mine, &theirs}) {
      access::Project p{.Name = "p" + std::to_string(id == &mine)};
      ASSERT_TRUE(db::Insert(ctx, db, p));
      *id = p.ID;
    }
    // The only membership row: u1 has none in `theirs`, which the refusals below depend on.
    access::ProjectMember m{.ProjectID = mine, .UserID = "u1", .RoleID = 1};
    ASSERT_TRUE(db::Insert(ctx, db, m));
    handler = NewHandler(db, registry, lifecycle, artifacts, policies,
                         [this](http::Context&, const std::string& type, const std::string& ref,
                                const std::string& result, const Json& details) {
                           // A non-fatal check, so an unexpected result fails the test but the
                           // event is still recorded.
                           EXPECT_EQ(result, "success");
                           events.push_back({type, ref, details});
                         });
    srv = std::make_unique<PrincipalServer>([this](http::RouterGroup& g) {
      for (const auto& r : handler->Routes()) g.Handle(r.Method, r.Path, r.Handle);
    });
    ASSERT_TRUE(srv->Started());
  }

  std::string P(uint64_t id) const { return "/projects/" + std::to_string(id); }
  // Registers in project id as caller; the answer's data.
  Json Register(uint64_t project, const Json& body, const std::string& user = "u1") {
    auto a = srv->Call("POST", P(project) + "/artifacts", body.dump(), user);
    // Must be EXPECT: the ASSERT macros return without a value and cannot be used in a function
    // that returns Json.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["data"];
  }

  uint64_t mine = 0, theirs = 0;
  // Declared before `srv` so that it is destroyed after it, since the served routes hold a bare
  // pointer to the handler.
  std::shared_ptr<Handler> handler;
  std::unique_ptr<PrincipalServer> srv;
  std::vector<Event> events;
};

TEST_P(HandlerTest, RegistersAsTheCaller) {
  const Json created = Register(mine, {{"name", "web"},
                                       {"version", "1.0"},
                                       {"file_data", crypto::EncodeBase64("payload")},
                                       {"file_name", "web.tar"},
                                       {"created_by", "someone-else"}});
  // The "someone-else" in the body is overridden by the name of the calling user.
  EXPECT_EQ(created["created_by"], "name-u1");
  // The path is project id, name, version and file name: for project 1 it would be
  // "1/web/1.0/web.tar", relative to `dir`.
  EXPECT_EQ(created["storage_path"], std::to_string(mine) + "/web/1.0/web.tar");
  EXPECT_EQ(testing::ReadFile(dir / created["storage_path"].get<std::string>()), "payload");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "ARTIFACT_CREATE");
  EXPECT_EQ(events[0].ref, std::to_string(created["id"].get<uint64_t>()));
  // The body sent no type, so "file_package" is the default filled in during registration.
  EXPECT_EQ(events[0].details,
            (Json{{"project_id", mine}, {"name", "web"}, {"version", "1.0"}, {"type", "file_package"}}));

  // Sent without file data, so the conflict rests on project, name and version alone.
  auto dup = srv->Call("POST", P(mine) + "/artifacts", R"({"name":"web","version":"1.0"})", "u1");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["code"], "ARTIFACT_CONFLICT");
  EXPECT_EQ(dup.json["message"], "项目 " + std::to_string(mine) + " 下制品 web:1.0 已存在");

  // `theirs` is the project inserted last, so an id ten higher names no project.
  auto nowhere = srv->Call("POST", P(theirs + 10) + "/artifacts", R"({"name":"web","version":"1"})", "super");
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.json["message"], "项目 " + std::to_string(theirs + 10) + " 不存在");
  auto bad = srv->Call("POST", P(mine) + "/artifacts", "{not json", "u1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json["message"].get<std::string>().starts_with("invalid JSON body: ")) << bad.body;
  // Still the one event from the first registration: the conflict, the missing project and the
  // malformed body added none.
  EXPECT_EQ(events.size(), 1u);
}

TEST_P(HandlerTest, ArtifactRoutesCheckTheArtifactsProject) {
  const uint64_t id = Register(theirs, {{"name", "x"}, {"version", "1"}}, "super")["id"];
  const std::string path = "/artifacts/" + std::to_string(id);
  const std::string refused = "无权访问项目 " + std::to_string(theirs) + " 的资源（非项目成员）";
  struct Case {
    std::string method, path, body;
  };
  // The five routes addressed by an artifact id. The tag POST carries a valid body because its
  // handler reads the body before loading the artifact; a bad one would hide the 403 and 404
  // behind a 400.
  const Case cases[] = {
      {"GET", path, ""},
      {"DELETE", path, ""},
      {"GET", path + "/deployments", ""},
      {"POST", path + "/tags", R"({"tag":"t"})"},
      {"DELETE", path + "/tags/t", ""},
  };
  for (const auto& tc : cases) {
    auto a = srv->Call(tc.method, tc.path, tc.body, "u1");
    EXPECT_EQ(a.status, 403) << tc.method << " " << tc.path << ": " << a.body;
    EXPECT_EQ(a.json["message"], refused) << tc.method << " " << tc.path;
    // Cutting off the known prefix keeps the rest of the route: with id 7, "/artifacts/7/tags/t"
    // becomes "/artifacts/57/tags/t".
    auto missing = srv->Call(tc.method, "/artifacts/" + std::to_string(id + 50) + tc.path.substr(path.size()),
                             tc.body, "super");
    EXPECT_EQ(missing.status, 404) << tc.method << " " << tc.path;
    EXPECT_EQ(missing.json["message"], "artifact " + std::to_string(id + 50) + " not found");
    // "x" fails as an id before any lookup, hence 400 and not 404.
    auto bad_id = srv->Call(tc.method, "/artifacts/x" + tc.path.substr(path.size()), tc.body, "super");
    EXPECT_EQ(bad_id.status, 400) << tc.method << " " << tc.path;
    EXPECT_EQ(bad_id.json["message"], "invalid id: x");
  }
  // The refused DELETE and tag POST must have changed nothing: the row is still there and has no
  // tags.
  auto row = artifacts->GetByID(ctx, id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->Tags.Empty());
}

TEST_P(HandlerTest, ReadsOfAProject) {
  for (const char* v : {"2.0", "1.0"}) Register(mine, {{"name", "svc"}, {"version", v}});
  Register(mine, {{"name", "tool"}, {"version", "1"}});

  auto list = srv->Call("GET", P(mine) + "/artifacts", "", "u1");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["data"].size(), 3u);
  EXPECT_EQ(list.json["data"][0]["version"], "2.0");
  auto empty = srv->Call("GET", P(theirs) + "/artifacts", "", "super");
  // A project without artifacts answers an empty list, not null.
  EXPECT_EQ(empty.json["data"], Json::array());

  // "too" is only part of "tool", so this also shows that a partial name matches.
  auto search = srv->Call("GET", P(mine) + "/artifacts/search?q=too", "", "u1");
  ASSERT_EQ(search.json["data"].size(), 1u);
  EXPECT_EQ(search.json["data"][0]["name"], "tool");
  // Without `q` all three artifacts come back.
  EXPECT_EQ(srv->Call("GET", P(mine) + "/artifacts/search", "", "u1").json["data"].size(), 3u);

  // The encoded spaces around the name are trimmed for the lookup and are gone from the echoed
  // name.
  auto versions = srv->Call("GET", P(mine) + "/artifacts/versions?name=%20svc%20", "", "u1");
  EXPECT_EQ(versions.json["data"], (Json{{"name", "svc"}, {"versions", {"2.0", "1.0"}}}));
  // The name absent, empty, and made of spaces only: all three get the same refusal.
  for (const char* q : {"", "?name=", "?name=%20%20"}) {
    auto a = srv->Call("GET", P(mine) + "/artifacts/versions" + q, "", "u1");
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.json["message"], "name 查询参数不能为空") << q;
  }
}

TEST_P(HandlerTest, TagsAndDeletion) {
  const Json a = Register(mine, {{"name", "web"}, {"version", "1"}, {"file_data", crypto::EncodeBase64("abc")}});
  const std::string path = "/artifacts/" + std::to_string(a["id"].get<uint64_t>());
  auto tagged = srv->Call("POST", path + "/tags", R"({"tag":" rc "})", "u1");
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  // " rc " was sent, so the tag is trimmed before it is stored.
  EXPECT_EQ(tagged.json["data"]["tags"], (Json{"rc"}));
  auto blank = srv->Call("POST", path + "/tags", R"({"tag":" "})", "u1");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["message"], "标签不能为空");
  // %20 is decoded to a single space, so the route still matches and the handler itself refuses
  // the blank tag.
  auto space = srv->Call("DELETE", path + "/tags/%20", "", "u1");
  EXPECT_EQ(space.status, 400);
  EXPECT_EQ(space.json["message"], "路径参数 tag 不能为空");
  auto untagged = srv->Call("DELETE", path + "/tags/rc", "", "u1");
  ASSERT_EQ(untagged.status, 200);
  // Removing the last tag drops the member from the answer; it does not leave an empty list.
  EXPECT_FALSE(untagged.json["data"].contains("tags"));

  const fs::path file = dir / a["storage_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(file));
  // Drops the creation event, so that the deletion is the only one counted below.
  events.clear();
  auto deleted = srv->Call("DELETE", path, "", "u1");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json["data"], (Json{{"deleted", a["id"]}}));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "ARTIFACT_DELETE");
  EXPECT_EQ(events[0].details, (Json{{"name", "web"}, {"version", "1"}}));
  EXPECT_EQ(srv->Call("GET", path, "", "u1").status, 404);

  // A file already gone is no error; a bundle row has no file.
  const Json b = Register(mine, {{"name", "web"}, {"version", "2"}, {"file_data", crypto::EncodeBase64("d")}});
  // Takes the file away behind the row's back; the deletion must still succeed.
  fs::remove(dir / b["storage_path"].get<std::string>());
  EXPECT_EQ(srv->Call("DELETE", "/artifacts/" + std::to_string(b["id"].get<uint64_t>()), "", "u1").status, 200);
  // Inserted through the repository because its storage path is a bundle reference and not a file
  // under `dir`.
  Artifact bundle{.ProjectID = mine, .Name = "bundle", .Version = "1", .StoragePath = "bundle://sha256:ab"};
  ASSERT_TRUE(artifacts->Create(ctx, bundle));
  EXPECT_EQ(srv->Call("DELETE", "/artifacts/" + std::to_string(bundle.ID), "", "u1").status, 200);
  auto left = artifacts->ListByProject(ctx, mine);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_P(HandlerTest, CleanupPolicies) {
  // Only keep_count is sent, so the scope and the enabled flag checked below are the creation
  // defaults.
  auto created = srv->Call("POST", P(mine) + "/cleanup-policies", R"({"keep_count":3})", "u1");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json& p = created.json["data"];
  EXPECT_EQ(p["scope"], "project");
  EXPECT_EQ(p["enabled"], true);
  EXPECT_EQ(p["keep_count"], 3);
  EXPECT_FALSE(p.contains("keep_tags"));
  const std::string path = "/cleanup-policies/" + std::to_string(p["id"].get<uint64_t>());

  // The unique key answers as the database reports it.
  auto dup = srv->Call("POST", P(mine) + "/cleanup-policies", R"({"scope":"  "})", "u1");
  // The blank scope is replaced by "project", which the first policy of this project already
  // holds, so the insert collides.
  EXPECT_EQ(dup.status, 500) << dup.body;
  EXPECT_EQ(dup.json["code"], 50001);

  auto off = srv->Call("PUT", path, R"({"enabled":false})", "u1");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json["data"]["enabled"], false);
  // Only `enabled` was sent; the count and scope must survive the update.
  EXPECT_EQ(off.json["data"]["keep_count"], 3);
  EXPECT_EQ(off.json["data"]["scope"], "project");
  auto tags = srv->Call("PUT", path, R"({"keep_tags":["a"],"keep_days":2,"scope":""})", "u1");
  ASSERT_EQ(tags.status, 200);
  EXPECT_EQ(tags.json["data"]["keep_tags"], (Json{"a"}));
  // An update stores an empty scope as sent, while creation replaces it with the default.
  EXPECT_EQ(tags.json["data"]["scope"], "");
  auto cleared = srv->Call("PUT", path, R"({"keep_tags":[]})", "u1");
  // An empty list is a value of its own: it clears the tags, where leaving keep_tags out would
  // have kept ["a"].
  EXPECT_EQ(cleared.json["data"]["keep_tags"], Json::array());
  auto stored = policies->GetByID(ctx, p["id"]);
  ASSERT_TRUE(stored && *stored);
  // Set by the earlier PUT and kept by the last one, which sent only keep_tags. The disabled flag
  // below has survived two updates in the same way.
  EXPECT_EQ((*stored)->KeepDays, 2);
  EXPECT_FALSE((*stored)->Enabled);
  EXPECT_TRUE(parseTags((*stored)->KeepTags).empty());

  auto wrong = srv->Call("PUT", path, R"({"keep_count":"x"})", "u1");
  EXPECT_EQ(wrong.status, 400);

  auto list = srv->Call("GET", P(mine) + "/cleanup-policies", "", "u1");
  // One policy only: the refused duplicate left no row.
  EXPECT_EQ(list.json["data"].size(), 1u);

  // Another project's policy: refused to a non-member, missing ids 404.
  auto other = srv->Call("POST", P(theirs) + "/cleanup-policies", "{}", "super");
  ASSERT_EQ(other.status, 201);
  const std::string other_path = "/cleanup-policies/" + std::to_string(other.json["data"]["id"].get<uint64_t>());
  for (const char* method : {"PUT", "DELETE"}) {
    // PUT decodes its body first, so it needs "{}" to get as far as the access check. The
    // std::string makes this a comparison of text and not of pointers.
    auto a = srv->Call(method, other_path, method == std::string("PUT") ? "{}" : "", "u1");
    EXPECT_EQ(a.status, 403) << method;
    auto m = srv->Call(method, "/cleanup-policies/999", method == std::string("PUT") ? "{}" : "", "super");
    EXPECT_EQ(m.status, 404) << method;
    EXPECT_EQ(m.json["message"], "cleanup policy not found: 999");
  }
  auto gone = srv->Call("DELETE", path, "", "u1");
  EXPECT_EQ(gone.json["data"], (Json{{"deleted", p["id"]}}));
  EXPECT_EQ(srv->Call("GET", P(mine) + "/cleanup-policies", "", "u1").json["data"], Json::array());
  // Creating, updating and deleting policies sends no audit event.
  EXPECT_TRUE(events.empty());
}

TEST_P(HandlerTest, CleanupRun) {
  // Twelve versions of one artifact, each with a file of two bytes.
  for (int i = 0; i < 12; ++i)
    Register(mine, {{"name", "web"}, {"version", "v" + std::to_string(i)}, {"file_data", crypto::EncodeBase64("xy")}});
  events.clear();
  auto r = srv->Call("POST", P(mine) + "/cleanup/run", "", "u1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Ten of the twelve versions are kept, so 12 - 10 = 2 are deleted and 2 * 2 = 4 bytes are freed;
  // the ten files left on disk confirm it.
  EXPECT_EQ(r.json["data"]["deleted_artifacts"], 2);
  EXPECT_EQ(r.json["data"]["freed_bytes"], 4);
  // This test creates no policy, yet the run still names "project" as the one used.
  EXPECT_EQ(r.json["data"]["policy_used"], "project");
  EXPECT_EQ(testing::FilesUnder(dir).size(), 10u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "ARTIFACT_CLEANUP_RUN");
  EXPECT_EQ(events[0].ref, std::to_string(mine));
  EXPECT_EQ(events[0].details, (Json{{"deleted", 2}, {"freed_bytes", 4}}));
}

// TEST_P bodies run only once their suite is instantiated, so the tests above depend on this line.
VT_INSTANTIATE_DIALECTS(HandlerTest);

}  // namespace
}  // namespace vantri::dorvane::artifact
