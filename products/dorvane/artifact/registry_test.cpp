/*
 * Runs the registry against a database and directory from the test fixture, and compares what a
 * call returns with the rows and files it leaves behind. Refusals are checked by code and message,
 * and several tests then confirm that the stored files are unchanged. A substitute repository
 * hides existing rows from the name look-up, so that a test reaches the later conflict checks in
 * Register without needing threads.
 */
#include "products/dorvane/artifact/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/crypto/digest.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/artifact/artifact_testing.h"
#include "testing/testdb.h"

namespace vantri::dorvane::artifact {
namespace {

namespace fs = std::filesystem;
using testing::FilesUnder;
using testing::ReadFile;
using namespace std::string_literals;

// Reports every (project, name, version) as free, as a registration racing
// another one would find it; the rest as stored.
class racingRepository final : public store::recordRepo<Artifact, ArtifactRepository> {
 public:
  // The base class gets the same database, so methods not overridden here, such as Create, work on
  // the same tables as the real repository.
  racingRepository(db::Database db, std::shared_ptr<ArtifactRepository> real)
      : recordRepo(std::move(db)), real_(std::move(real)) {}
  Result<std::optional<Artifact>> GetByNameVersion(const ctx::Context&, uint64_t, const std::string&,
                                                   const std::string&) const override {
    // An empty optional is a successful "not found", so both runs of the name check in Register
    // pass.
    return std::optional<Artifact>();
  }
  Result<std::vector<Artifact>> ListByProject(const ctx::Context& c, uint64_t p) const override {
    return real_->ListByProject(c, p);
  }
  Result<std::vector<Artifact>> Search(const ctx::Context& c, uint64_t p, const std::string& k, int64_t l,
                                       int64_t o) const override {
    return real_->Search(c, p, k, l, o);
  }
  Result<std::vector<std::string>> Versions(const ctx::Context& c, uint64_t p, const std::string& n) const override {
    return real_->Versions(c, p, n);
  }
  Result<std::vector<ArtifactDeployment>> ListDeployments(const ctx::Context& c, uint64_t id) const override {
    return real_->ListDeployments(c, id);
  }
  Status RecordDeployment(const ctx::Context& c, ArtifactDeployment& d) const override {
    return real_->RecordDeployment(c, d);
  }

 private:
  std::shared_ptr<ArtifactRepository> real_;
};

class RegistryTest : public testing::ArtifactDBTest {
 protected:
  // file_name comes last and may be left out; Register then uses the artifact's name as the file
  // name.
  RegisterRequest WithFile(std::string name, std::string version, std::string data, std::string file_name = "") {
    return {.Name = std::move(name), .Version = std::move(version), .FileName = std::move(file_name),
            .FileData = std::move(data)};
  }
};

// Covers the whole path of a file: the row keeps the trimmed name "web/app", while the path uses
// "web_app" for both the directory and the file, the latter because no file name is given.
TEST_P(RegistryTest, StoresTheFileUnderSanitisedSegments) {
  auto a = registry->Register(ctx, 7, WithFile("  web/app ", " 1.0\t", "binary\0content"s));
  ASSERT_TRUE(a) << ErrorText(a.error());
  EXPECT_EQ(a->Name, "web/app");
  EXPECT_EQ(a->Version, "1.0");
  EXPECT_EQ(a->Type, "file_package");
  EXPECT_EQ(a->StorageBackend, "local");
  EXPECT_EQ(a->VulnerabilityScanStatus, "unscanned");
  EXPECT_EQ(a->StoragePath, "7/web_app/1.0/web_app");
  // Six bytes of "binary", one NUL and seven of "content" make 14. The s suffix matters: a plain
  // literal would end at the NUL when turned into a string.
  EXPECT_EQ(a->SizeBytes, 14);
  EXPECT_EQ(a->SHA256, crypto::Sha256Hex("binary\0content"s));
  // Only the renamed file remains; its bytes are what was sent.
  EXPECT_EQ(FilesUnder(dir), (std::set<std::string>{"7/web_app/1.0/web_app"}));
  EXPECT_EQ(ReadFile(dir / "7/web_app/1.0/web_app"), "binary\0content"s);
  // Mode 0644 as passed to open, less the process's umask; a umask that removes read permission
  // for group or others would fail this check.
  EXPECT_EQ(fs::status(dir / "7/web_app/1.0/web_app").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto stored = artifacts->GetByID(ctx, a->ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->StoragePath, a->StoragePath);
  EXPECT_EQ((*stored)->SHA256, a->SHA256);
}

// The name ".." passes here because Register checks segments only when there is content to store.
TEST_P(RegistryTest, WithoutContentNoSegmentIsCheckedAndNothingWritten) {
  auto a = registry->Register(ctx, 1, {.Name = "..", .Version = "1", .CreatedBy = "alice"});
  ASSERT_TRUE(a) << ErrorText(a.error());
  EXPECT_EQ(a->StoragePath, "");
  EXPECT_EQ(a->SizeBytes, 0);
  EXPECT_TRUE(FilesUnder(dir).empty());
  const Json j = hub::RecordJson(*a);
  // Empty members marked omit_empty vanish from the JSON, while size_bytes and ci_pipeline_run_id
  // lack that mark and appear as 0.
  EXPECT_FALSE(j.contains("storage_path"));
  EXPECT_FALSE(j.contains("sha256"));
  EXPECT_FALSE(j.contains("tags"));
  EXPECT_EQ(j["size_bytes"], 0);
  EXPECT_EQ(j["ci_pipeline_run_id"], 0);
  EXPECT_FALSE(j.contains("bundle_id"));
  EXPECT_EQ(j["created_by"], "alice");
}

TEST_P(RegistryTest, RefusesBadInput) {
  struct Case {
    RegisterRequest req;
    std::string message;
  };
  // The first five cases fail on the fields themselves. The last three carry content, since only
  // then are the segments checked; they put the bad segment in the version, the name and the file
  // name in turn.
  const Case cases[] = {
      {{.Name = " ", .Version = "1"}, "制品名称不能为空"},
      {{.Name = "a", .Version = "\t"}, "制品版本不能为空"},
      {{.Name = "a", .Version = "1", .Type = "Binary"}, "非法制品类型 \"Binary\""},
      {{.Name = "a", .Version = "1", .Type = "bin\"x"}, "非法制品类型 \"bin\\\"x\""},
      {{.Name = "a", .Version = "1", .StorageBackend = "s3"}, "非法存储后端 \"s3\""},
      {WithFile("a", "..", "x"), "非法路径段 \"..\"（不允许为空、. 或 ..）"},
      {WithFile(".", "1", "x"), "非法路径段 \".\"（不允许为空、. 或 ..）"},
      {WithFile("a", "1", "x", "nul\0name"s), "非法路径段 \"nul\\x00name\"（不允许为空、. 或 ..）"},
  };
  for (const auto& tc : cases) {
    auto a = registry->Register(ctx, 1, tc.req);
    ASSERT_FALSE(a) << tc.message;
    auto q = ierr::AsQuendel(a.error());
    ASSERT_TRUE(q) << ErrorText(a.error());
    EXPECT_EQ(q->Code, "INVALID_REQUEST");
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(q->Detail, tc.message);
  }
  // Segments are validated before the directory is created, so even the cases with content leave
  // neither a file nor a row.
  EXPECT_TRUE(FilesUnder(dir).empty());
  auto rows = artifacts->List(ctx, 0, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The second name differs only in its spaces, so trimming makes it the same artifact and the first
// look-up refuses it.
TEST_P(RegistryTest, SecondRegistrationConflicts) {
  ASSERT_TRUE(registry->Register(ctx, 3, WithFile("web", "1.0", "first")));
  auto again = registry->Register(ctx, 3, WithFile(" web ", "1.0", "second"));
  ASSERT_FALSE(again);
  auto q = ierr::AsQuendel(again.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "ARTIFACT_CONFLICT");
  EXPECT_EQ(q->Status, 409);
  // This wording, with the project in it, comes only from the name look-up; the later conflict
  // checks word theirs differently.
  EXPECT_EQ(q->Detail, "项目 3 下制品 web:1.0 已存在");
  EXPECT_EQ(ReadFile(dir / "3/web/1.0/web"), "first");
  // Another project is another namespace.
  EXPECT_TRUE(registry->Register(ctx, 4, WithFile("web", "1.0", "other")));
}

// The unique key catches what the look-up missed; the winner's file stays
// and the loser leaves no temporary file behind.
TEST_P(RegistryTest, DuplicateInsertKeepsTheStoredFile) {
  ASSERT_TRUE(registry->Register(ctx, 3, WithFile("web", "1.0", "winner")));
  // Shares the database and directory with the fixture's registry; only the name look-up differs.
  RegistryService racing(db, std::make_shared<racingRepository>(db, artifacts), dir);
  auto lost = racing.Register(ctx, 3, WithFile("web", "1.0", "loser"));
  ASSERT_FALSE(lost);
  auto q = ierr::AsQuendel(lost.error());
  ASSERT_TRUE(q) << ErrorText(lost.error());
  EXPECT_EQ(q->Code, "ARTIFACT_CONFLICT");
  EXPECT_EQ(q->Status, 409);
  // Both registrations map to 3/web/1.0/web. Register queries storage_path on the database
  // directly, past the substitute repository, so it finds the winner's row and stops before the
  // rename. A conflict at the insert would give the same text.
  EXPECT_EQ(q->Detail, "制品 web:1.0 已存在");
  EXPECT_EQ(FilesUnder(dir), (std::set<std::string>{"3/web/1.0/web"}));
  EXPECT_EQ(ReadFile(dir / "3/web/1.0/web"), "winner");
}

// "web/app" and "web_app" sanitise to one path: the second may not take
// the first one's file.
TEST_P(RegistryTest, NamesSharingAPathConflict) {
  // The slash becomes "_" only in the path, so the two names stay distinct in the unique index and
  // only the storage_path look-up can tell that they collide.
  auto first = registry->Register(ctx, 3, WithFile("web/app", "1.0", "one"));
  ASSERT_TRUE(first);
  auto second = registry->Register(ctx, 3, WithFile("web_app", "1.0", "two"));
  ASSERT_FALSE(second);
  auto q = ierr::AsQuendel(second.error());
  ASSERT_TRUE(q) << ErrorText(second.error());
  EXPECT_EQ(q->Code, "ARTIFACT_CONFLICT");
  // The message names the owner as it is stored, "web/app", not in its sanitised form.
  EXPECT_EQ(q->Detail, "制品文件 3/web_app/1.0/web_app 已属于制品 web/app:1.0");
  EXPECT_EQ(ReadFile(dir / "3/web_app/1.0/web_app"), "one");
  EXPECT_EQ(FilesUnder(dir).size(), 1u);
  auto rows = artifacts->ListByProject(ctx, 3);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().ID, first->ID);
  // Without a file nothing is shared.
  EXPECT_TRUE(registry->Register(ctx, 3, {.Name = "web_app", .Version = "1.0"}));
}

// Follows one artifact from no tags to two and back to none, including the edits that must change
// nothing.
TEST_P(RegistryTest, Tags) {
  auto a = registry->Register(ctx, 1, {.Name = "a", .Version = "1"});
  ASSERT_TRUE(a);
  ASSERT_TRUE(registry->AddTag(ctx, a->ID, " release "));
  // The first call stored the trimmed "release", so this one finds it and adds no second copy.
  auto twice = registry->AddTag(ctx, a->ID, "release");
  ASSERT_TRUE(twice);
  EXPECT_EQ(parseTags(twice->Tags), (std::vector<std::string>{"release"}));
  ASSERT_TRUE(registry->AddTag(ctx, a->ID, "beta"));

  auto blank = registry->AddTag(ctx, a->ID, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Detail, "标签不能为空");

  // Removing an absent tag succeeds and returns the artifact with its tags in their old order.
  auto kept = registry->RemoveTag(ctx, a->ID, "absent");
  ASSERT_TRUE(kept);
  EXPECT_EQ(parseTags(kept->Tags), (std::vector<std::string>{"release", "beta"}));
  // Removal compares exactly: " beta" is not "beta".
  ASSERT_TRUE(registry->RemoveTag(ctx, a->ID, " beta"));
  ASSERT_TRUE(registry->RemoveTag(ctx, a->ID, "beta"));
  auto last = registry->RemoveTag(ctx, a->ID, "release");
  ASSERT_TRUE(last);
  // Dropping the last tag stores an empty document, not "[]", which is why the key is also missing
  // from the stored record's JSON below.
  EXPECT_TRUE(last->Tags.Empty());
  auto stored = registry->Get(ctx, a->ID);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(hub::RecordJson(*stored).contains("tags"));

  // An id well past the one just registered, so that no row is found.
  auto missing = registry->AddTag(ctx, a->ID + 100, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "artifact " + std::to_string(a->ID + 100) + " not found");
}

TEST_P(RegistryTest, ParseTagsReadsOnlyListsOfTexts) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  // The empty text and "null" both parse, yet hold no list. The mixed list ["a",1] gives nothing
  // at all, not just its text item.
  const Case cases[] = {
      {R"(["a","b"])", {"a", "b"}}, {"[]", {}}, {"", {}}, {"null", {}}, {R"(["a",1])", {}}, {R"("a")", {}},
      {R"({"a":"b"})", {}},
  };
  for (const auto& tc : cases) {
    auto j = JSON::Parse(tc.raw);
    ASSERT_TRUE(j) << tc.raw;
    EXPECT_EQ(parseTags(*j), tc.want) << tc.raw;
  }
}

// The versions are registered as 1.10, 1.2, 1.9, so an ordering by version number, which would put
// 1.10 last, would fail here.
TEST_P(RegistryTest, ListingsKeepRegistrationOrder) {
  for (const char* v : {"1.10", "1.2", "1.9"}) ASSERT_TRUE(registry->Register(ctx, 1, {.Name = "svc", .Version = v}));
  ASSERT_TRUE(registry->Register(ctx, 1, {.Name = "tool_x", .Version = "1"}));
  ASSERT_TRUE(registry->Register(ctx, 2, {.Name = "svc", .Version = "9"}));

  auto versions = registry->Versions(ctx, 1, "svc");
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::vector<std::string>{"1.10", "1.2", "1.9"}));
  auto none = registry->Versions(ctx, 1, "nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Dereferences the result without a check, so callers assert success first.
  auto names = [](const Result<std::vector<Artifact>>& rows) {
    std::vector<std::string> out;
    for (const auto& a : *rows) out.push_back(std::to_string(a.ProjectID) + ":" + a.Name + ":" + a.Version);
    return out;
  };
  struct Case {
    uint64_t project;
    std::string keyword;
    std::vector<std::string> want;
  };
  // " vc " shows that the keyword is trimmed and matches inside a name. Project 0 searches across
  // projects, and project 2 has no tool.
  const Case cases[] = {
      {1, "", {"1:svc:1.10", "1:svc:1.2", "1:svc:1.9", "1:tool_x:1"}},
      {1, " vc ", {"1:svc:1.10", "1:svc:1.2", "1:svc:1.9"}},
      // The keyword's "_" is a wildcard.
      {1, "l_", {"1:tool_x:1"}},
      {1, "t_ol", {"1:tool_x:1"}},
      {0, "svc", {"1:svc:1.10", "1:svc:1.2", "1:svc:1.9", "2:svc:9"}},
      {2, "tool", {}},
  };
  for (const auto& tc : cases) {
    auto rows = registry->Search(ctx, tc.project, tc.keyword, 0, 0);
    ASSERT_TRUE(rows) << ErrorText(rows.error());
    EXPECT_EQ(names(rows), tc.want) << tc.project << " '" << tc.keyword << "'";
  }

  struct Window {
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  // Project 1 has four rows. Limit 0 means no limit, so offset 3 leaves the last row; offset 4
  // lands exactly on the end and 9 beyond it, and both give an empty list, not an error.
  const Window windows[] = {
      {0, 0, {"1:svc:1.10", "1:svc:1.2", "1:svc:1.9", "1:tool_x:1"}},
      {2, 1, {"1:svc:1.2", "1:svc:1.9"}},
      {0, 3, {"1:tool_x:1"}},
      {10, 4, {}},
      {1, 9, {}},
  };
  for (const auto& w : windows) {
    auto rows = registry->List(ctx, 1, w.limit, w.offset);
    ASSERT_TRUE(rows);
    EXPECT_EQ(names(rows), w.want) << w.limit << "/" << w.offset;
  }
  // Four rows of project 1 and one of project 2, as project 0 lists them all.
  auto all = registry->List(ctx, 0, 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
}

// Members left out of the body, such as type and storage_backend, are no error. The tags and
// metadata come through as JSON documents, without being read as lists or objects.
TEST_P(RegistryTest, ParseRegisterRequest) {
  auto body = Json::parse(R"({"name":"a","version":"1","file_data":"aGVsbG8=","tags":["x"],
                              "metadata":{"k":[1,2]},"ci_pipeline_run_id":5,"bundle_id":6})");
  auto r = ParseRegisterRequest(body);
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->FileData, "hello");
  EXPECT_EQ(r->Tags.Raw(), R"(["x"])");
  EXPECT_EQ(r->Metadata.Raw(), R"({"k":[1,2]})");
  EXPECT_EQ(r->CIPipelineRunID, 5u);
  EXPECT_EQ(r->BundleID, 6u);

  // One text that is not Base64, one member of the wrong type and one negative number for an
  // unsigned member: all share the same status and message prefix.
  for (const char* bad : {R"({"file_data":"!!"})", R"({"name":5})", R"({"bundle_id":-1})"}) {
    auto e = ParseRegisterRequest(Json::parse(bad));
    ASSERT_FALSE(e) << bad;
    auto q = ierr::AsQuendel(e.error());
    ASSERT_TRUE(q) << bad;
    EXPECT_EQ(q->Status, 400) << bad;
    EXPECT_TRUE(q->Detail.starts_with("invalid JSON body: ")) << q->Detail;
  }
}

// TEST_P cases run only through an instantiation, which this macro supplies; without it none of
// the tests above would execute.
VT_INSTANTIATE_DIALECTS(RegistryTest);

}  // namespace
}  // namespace vantri::dorvane::artifact
