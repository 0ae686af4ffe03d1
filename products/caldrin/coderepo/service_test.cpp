/*
 * Runs Service against a temporary SQLite database, migrated anew for each fixture test, and
 * compares failures as one "code status detail" string. Two users, an owner and a stranger,
 * exercise the default permission rule; one test installs its own change check. Most cases go
 * through the service's methods, while direct SQL is used to count rows and to set up states that
 * the service itself refuses to create. The last test needs no tables and runs on an unopened
 * database.
 */
#include "products/caldrin/coderepo/coderepo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::caldrin::coderepo {
namespace {

// "code status detail".
std::string Coded(const Error& err) {
  // An error without a code is marked "plain", so it cannot pass for one of the expected coded
  // strings.
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "plain " + ErrorText(err);
}

class CodeRepoTest : public ::testing::Test {
 protected:
  // The service is created after the migration because its methods expect the tables to exist. Its
  // logger is a default one.
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(owner, tdb->db()));
    svc = std::make_unique<Service>(tdb->db(), log::Logger());
  }

  // The acting user is also the owner, so the default permission rule lets the same context change
  // the repository later. EXPECT is used because ASSERT needs a function returning void; after a
  // failure the test goes on with an empty Repo.
  Repo MustRepo(const std::string& name, const std::string& type, const ctx::Context& as) {
    auto r = svc->CreateRepo(as, name, "", type, as.StringValue(ctx::kUserID));
    EXPECT_TRUE(r) << Coded(r.error());
    return r ? *r : Repo{};
  }
  // Acts as owner, so the repository must be one of owner's. The blank updater makes the
  // repository's owner the author of version 1.
  File MustFile(const Repo& repo, const std::string& path, const std::string& content, const std::string& lang = "sql") {
    auto f = svc->CreateFile(owner, repo.ID, path, content, lang, "");
    EXPECT_TRUE(f) << Coded(f.error());
    return f ? *f : File{};
  }
  // Gives -1 when the query fails, which no expected count equals.
  int64_t Count(const std::string& sql) {
    auto row = tdb->db().QueryRow(ctx::Background(), sql);
    return row ? db::ToInt((*row)[0]).value_or(-1) : -1;
  }

  ctx::Context owner = ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u-owner"));
  ctx::Context stranger = ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u-other"));
  // Declared before svc, so the service is destroyed first and the database after it.
  std::optional<vantri::testing::TestDB> tdb;
  std::unique_ptr<Service> svc;
};

// Names and types are trimmed before they are checked, and a type must match in case. The cases
// run in order: the last one is a duplicate only because the first stored "  base  " as "base".
TEST_F(CodeRepoTest, RepositoriesAreNamedTypedAndOwned) {
  struct Case {
    const char* name;
    const char* type;
    const char* error;  // empty: created
  } cases[] = {
      {"  base  ", " macro ", ""},
      {" \t", "macro", "VALIDATION_ERROR 422 仓库名称 name 必填"},
      {"x", "", "VALIDATION_ERROR 422 仓库类型须为 snippet|template|macro: "},
      {"x", " Macro ", "VALIDATION_ERROR 422 仓库类型须为 snippet|template|macro: Macro"},
      {"base", "snippet", "DUPLICATE_ENTRY 409 仓库已存在: base"},
  };
  for (const auto& c : cases) {
    auto r = svc->CreateRepo(owner, c.name, "  about  ", c.type, "u-owner");
    EXPECT_EQ(r ? std::string() : Coded(r.error()), c.error) << c.name;
  }
  // A blank owner is stored as "system".
  auto system = svc->CreateRepo(owner, "shared", "", "template", "  ");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->Owner, "system");
  auto list = svc->ListRepos(owner);
  ASSERT_TRUE(list);
  // Only "base" and "shared" were created; the four refused cases left no row. "shared" came
  // second and is therefore listed first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "shared");
  EXPECT_EQ((*list)[1].Name, "base");
  EXPECT_EQ((*list)[1].Description, "about");
  EXPECT_EQ((*list)[1].RepoType, "macro");
  // A repository of "system" is changed by administrators only.
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->UpdateRepo(owner, system->ID, "mine", std::nullopt, std::nullopt))),
            "AUTHZ_ERROR 403 需要 admin 权限");
}

// Fields passed as nullopt keep their stored values, and a refused update writes nothing.
TEST_F(CodeRepoTest, UpdatesWriteOnlyTheGivenFields) {
  Repo a = MustRepo("a", "snippet", owner);
  MustRepo("b", "snippet", owner);
  // " a " trims to the repository's present name, which is no duplicate of itself.
  auto same = svc->UpdateRepo(owner, a.ID, " a ", std::nullopt, std::nullopt);
  ASSERT_TRUE(same) << Coded(same.error());
  auto typed = svc->UpdateRepo(owner, a.ID, std::nullopt, " text ", "macro");
  ASSERT_TRUE(typed) << Coded(typed.error());
  EXPECT_EQ(typed->Name, "a");
  EXPECT_EQ(typed->Description, "text");
  EXPECT_EQ(typed->RepoType, "macro");
  // The first two cases show that an unknown id is 404 for the stranger as well: the row is looked
  // up before the permission is checked.
  struct Case {
    const ctx::Context* as;
    std::string id;
    std::optional<std::string> name, type;
    const char* error;
  } cases[] = {
      {&owner, "nope", "x", std::nullopt, "NOT_FOUND 404 仓库不存在: nope"},
      {&stranger, "nope", "x", std::nullopt, "NOT_FOUND 404 仓库不存在: nope"},
      {&stranger, a.ID, "x", std::nullopt, "AUTHZ_ERROR 403 需要 admin 权限"},
      {&owner, a.ID, "  ", std::nullopt, "VALIDATION_ERROR 422 仓库名称不能为空"},
      {&owner, a.ID, "b", std::nullopt, "DUPLICATE_ENTRY 409 仓库已存在: b"},
      {&owner, a.ID, std::nullopt, "notes", "VALIDATION_ERROR 422 仓库类型须为 snippet|template|macro: notes"},
  };
  for (const auto& c : cases) {
    auto r = svc->UpdateRepo(*c.as, c.id, c.name, std::nullopt, c.type);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(Coded(r.error()), c.error);
  }
  // After six refusals the row still has the values of the last accepted update. The stranger may
  // read it.
  auto stored = svc->GetRepo(stranger, a.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "a");
  EXPECT_EQ(stored->RepoType, "macro");
}

// The cases run in order against one repository, so " a.sql ", stored trimmed, makes the later
// "a.sql" a duplicate. An empty language becomes "sql", while "SQL" is refused.
TEST_F(CodeRepoTest, FilesNeedAPathAKnownLanguageAndTheOwner) {
  Repo r = MustRepo("lib", "snippet", owner);
  struct Case {
    const ctx::Context* as;
    std::string repo, path, language;
    const char* want;  // the stored language, or the error
  } cases[] = {
      {&owner, r.ID, " a.sql ", "", "sql"},
      {&owner, r.ID, "b.py", " python ", "python"},
      {&owner, r.ID, "c", "yaml", "yaml"},
      {&owner, r.ID, "d", "SQL", "VALIDATION_ERROR 422 文件语言须为 sql|python|js|yaml|go: SQL"},
      {&owner, r.ID, "d", "rust", "VALIDATION_ERROR 422 文件语言须为 sql|python|js|yaml|go: rust"},
      {&owner, r.ID, "  ", "sql", "VALIDATION_ERROR 422 文件路径 path 必填"},
      {&owner, r.ID, "a.sql", "sql", "DUPLICATE_ENTRY 409 文件已存在: lib/a.sql"},
      {&owner, "none", "x", "sql", "NOT_FOUND 404 仓库不存在: none"},
      {&stranger, r.ID, "x", "sql", "AUTHZ_ERROR 403 需要 admin 权限"},
  };
  for (const auto& c : cases) {
    // The content has blanks at both ends to show that it is not trimmed, unlike path and
    // language. The empty updater falls back to the repository's owner.
    auto f = svc->CreateFile(*c.as, c.repo, c.path, " kept as sent ", c.language, "");
    EXPECT_EQ(f ? f->Language : Coded(f.error()), c.want) << c.path;
    if (!f) continue;
    EXPECT_EQ(f->Content, " kept as sent ");
    EXPECT_EQ(f->Version, 1);
    EXPECT_EQ(f->UpdatedBy, "u-owner");
  }
  auto files = svc->ListFiles(stranger, r.ID);
  ASSERT_TRUE(files);
  // Three of the nine cases create a file, and the list is ordered by path: a.sql, b.py, c.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Path, "a.sql");
  EXPECT_EQ((*files)[2].Path, "c");
}

// Follows one file through its versions: content changes add a revision, while equal content and a
// language alone do not.
TEST_F(CodeRepoTest, EachContentChangeKeepsThePreviousVersion) {
  Repo r = MustRepo("lib", "macro", owner);
  File f = MustFile(r, "q", "v1");
  ASSERT_TRUE(svc->UpdateFile(owner, f.ID, "v2", std::nullopt, "ann"));
  // Content and language change together in one statement: the version goes from 2 to 3 once.
  auto third = svc->UpdateFile(owner, f.ID, "v3", "js", "bob");
  ASSERT_TRUE(third) << Coded(third.error());
  EXPECT_EQ(third->Version, 3);
  EXPECT_EQ(third->Content, "v3");
  EXPECT_EQ(third->Language, "js");
  EXPECT_EQ(third->UpdatedBy, "bob");
  auto revs = svc->Revisions(stranger, f.ID);
  ASSERT_TRUE(revs);
  // Version 3 is the current row and not a revision, so only 2 and 1 are listed, each with the
  // author who wrote it.
  ASSERT_EQ(revs->size(), 2u);
  EXPECT_EQ((*revs)[0].Version, 2);
  EXPECT_EQ((*revs)[0].Content, "v2");
  EXPECT_EQ((*revs)[0].UpdatedBy, "ann");
  EXPECT_EQ((*revs)[1].Version, 1);
  EXPECT_EQ((*revs)[1].Content, "v1");
  EXPECT_EQ((*revs)[1].UpdatedBy, "u-owner");
  // The revision keeps the time its version was written, not the time it was replaced.
  EXPECT_EQ((*revs)[1].UpdatedAt, f.UpdatedAt);

  // The same content: nothing, or the language alone.
  auto unchanged = svc->UpdateFile(owner, f.ID, "v3", std::nullopt, "carl");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->UpdatedBy, "bob");
  EXPECT_EQ(unchanged->UpdatedAt, third->UpdatedAt);
  // The content equals the stored one, so only the language path runs: the author changes, but the
  // version stays 3 and there are still two revisions.
  auto relabelled = svc->UpdateFile(owner, f.ID, "v3", "go", "carl");
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->Language, "go");
  EXPECT_EQ(relabelled->UpdatedBy, "carl");
  EXPECT_EQ(relabelled->Version, 3);
  EXPECT_EQ(svc->Revisions(owner, f.ID)->size(), 2u);
  // An empty updater keeps the last author.
  auto anon = svc->UpdateFile(owner, f.ID, "v4", std::nullopt, " ");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->UpdatedBy, "carl");

  for (const auto& [as, lang, error] : std::vector<std::tuple<const ctx::Context*, std::string, std::string>>{
           {&stranger, "sql", "AUTHZ_ERROR 403 需要 admin 权限"},
           {&owner, "Go", "VALIDATION_ERROR 422 文件语言须为 sql|python|js|yaml|go: Go"}}) {
    // Each refused call also carries new content; the check on content after the loop shows that
    // none of it was written.
    auto refused = svc->UpdateFile(*as, f.ID, "v9", lang, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(Coded(refused.error()), error);
  }
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->UpdateFile(stranger, "gone", "x", std::nullopt, ""))), "NOT_FOUND 404 文件不存在: gone");
  // "v4" is the last accepted content, so none of the three refused updates got through.
  EXPECT_EQ(svc->GetFile(owner, f.ID)->Content, "v4");
}

// Simulates the concurrent writer with a trigger, which puts its change exactly between the read
// and the conditional UPDATE.
TEST_F(CodeRepoTest, AContentUpdateThatLostTheRaceChangesNothing) {
  Repo r = MustRepo("lib", "snippet", owner);
  File f = MustFile(r, "q", "v1");
  // Another update commits between this one's read and its write.
  {
    // sqlite3_open takes a file path, so everything up to and including "://" is cut off the URL.
    const std::string url = tdb->url();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(url.find("://") + 3).c_str(), &raw), SQLITE_OK);
    // The trigger fires when UpdateFile inserts its revision and moves the file from version 1 to
    // 2. The UPDATE that follows asks for version 1, matches no row and reports the conflict.
    const int rc = sqlite3_exec(raw,
                                "CREATE TRIGGER race AFTER INSERT ON ccr_revisions BEGIN UPDATE ccr_files SET version = "
                                "version + 1, content = 'theirs' WHERE id = NEW.file_id; END",
                                nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  // Content has to differ from "v1": with equal content no revision is inserted and the trigger
  // would not fire.
  auto lost = svc->UpdateFile(owner, f.ID, "mine", std::nullopt, "");
  ASSERT_FALSE(lost);
  auto q = ierr::AsQuendel(lost.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "DUPLICATE_ENTRY");
  EXPECT_EQ(q->Status, 409);
  // The whole write was undone, the concurrent one included here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ccr_revisions"), 0);
  auto stored = svc->GetFile(owner, f.ID);
  ASSERT_TRUE(stored);
  // The trigger ran inside the update's own transaction, so the rollback took back 'theirs' and
  // its version step too.
  EXPECT_EQ(stored->Content, "v1");
  EXPECT_EQ(stored->Version, 1);
}

// Each of the three files is updated once and so has one revision. That makes rows left behind
// visible in the counts.
TEST_F(CodeRepoTest, DeletesTakeFilesAndRevisionsAlong) {
  Repo keep = MustRepo("keep", "snippet", owner);
  Repo drop = MustRepo("drop", "snippet", owner);
  File kept = MustFile(keep, "k", "1");
  ASSERT_TRUE(svc->UpdateFile(owner, kept.ID, "2", std::nullopt, ""));
  for (const char* path : {"a", "b"}) {
    File f = MustFile(drop, path, "1");
    ASSERT_TRUE(svc->UpdateFile(owner, f.ID, "2", std::nullopt, ""));
  }
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->DeleteRepo(stranger, drop.ID))), "AUTHZ_ERROR 403 需要 admin 权限");
  // The refused delete removed nothing: one revision in "keep" and two in "drop".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ccr_revisions"), 3);
  ASSERT_TRUE(svc->DeleteRepo(owner, drop.ID));
  // What remains belongs to "keep", so deleting one repository does not touch the rows of another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ccr_files"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ccr_revisions"), 1);
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->GetRepo(owner, drop.ID))), "NOT_FOUND 404 仓库不存在: " + drop.ID);
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->DeleteFile(stranger, kept.ID))), "AUTHZ_ERROR 403 需要 admin 权限");
  ASSERT_TRUE(svc->DeleteFile(owner, kept.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ccr_files") + Count("SELECT COUNT(*) FROM ccr_revisions"), 0);
  // Deleted files answer 404 here and not an empty history, because Revisions looks up the file
  // first.
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->Revisions(owner, kept.ID))), "NOT_FOUND 404 文件不存在: " + kept.ID);
}

TEST_F(CodeRepoTest, TheChangeCheckDecides) {
  std::vector<std::string> owners;
  // Records the owner it is asked about and admits one user, whoever the owner is. It captures the
  // local owners by reference, so the service may be called only while this test body runs.
  svc->WithChangeCheck([&](const ctx::Context& c, const std::string& o) {
    owners.push_back(o);
    return c.StringValue(ctx::kUserID) == "u-admin";
  });
  auto admin = ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u-admin"));
  auto r = svc->CreateRepo(owner, "r", "", "snippet", "u-owner");
  ASSERT_TRUE(r);
  // The owner is refused, although the default rule would have admitted them: the check replaces
  // that rule.
  EXPECT_EQ(Coded(::vantri::testing::MustFail(svc->UpdateRepo(owner, r->ID, "s", std::nullopt, std::nullopt))),
            "AUTHZ_ERROR 403 需要 admin 权限");
  EXPECT_TRUE(svc->UpdateRepo(admin, r->ID, "s", std::nullopt, std::nullopt));
  // Two entries for two updates: creating the repository did not ask the check.
  EXPECT_EQ(owners, (std::vector<std::string>{"u-owner", "u-owner"}));
}

// Covers what counts as a reference, nesting, self-reference and empty macros. The stranger
// expands the owner's macros, since reading is open to everyone.
TEST_F(CodeRepoTest, MacrosExpandFromMacroRepositoriesOnly) {
  Repo macros = MustRepo("macros", "macro", owner);
  Repo snippets = MustRepo("snippets", "snippet", owner);
  // The language plays no part in expansion, so a file labelled python expands like the others.
  MustFile(macros, "orders_base", "SELECT id FROM order", "python");
  MustFile(macros, "east", "region = 'east'");
  MustFile(macros, "nested", "{{macro:east}} AND {{ macro:east }}");
  MustFile(macros, "self", "a {{macro:self}}");
  MustFile(macros, "empty", "");
  MustFile(snippets, "snip", "never");
  // Input and expected text. A blank after the colon or an upper-case MACRO is no reference. For
  // nested, the first pass brings in two references to east and the second replaces both. For
  // self, each of the five passes adds one "a " and the reference is still there at the end.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"no braces", "no braces"},
      {"{{ not a reference", "{{ not a reference"},
      {"FROM ({{ macro:orders_base }}) t", "FROM (SELECT id FROM order) t"},
      {"{{macro: orders_base}}", "{{macro: orders_base}}"},
      {"{{MACRO:east}} {{macro:snip}} {{macro:unknown}}", "{{MACRO:east}} {{macro:snip}} {{macro:unknown}}"},
      {"WHERE {{macro:east}} OR {{macro:east}}", "WHERE region = 'east' OR region = 'east'"},
      {"WHERE {{macro:nested}}", "WHERE region = 'east' AND region = 'east'"},
      {"{{macro:self}}", "a a a a a {{macro:self}}"},
      {"x{{macro:empty}}y", "xy"},
  };
  for (const auto& c : cases) {
    auto out = svc->ResolveMacros(stranger, c.in);
    ASSERT_TRUE(out) << c.in << ": " << Coded(out.error());
    EXPECT_EQ(*out, c.out) << c.in;
  }
  // A repository that becomes a macro repository expands at once.
  ASSERT_TRUE(svc->UpdateRepo(owner, snippets.ID, std::nullopt, std::nullopt, "macro"));
  // The name had no macro in the loop above. Lookups are not kept between calls, so the changed
  // type is seen at once.
  EXPECT_EQ(*svc->ResolveMacros(owner, "{{macro:snip}}"), "never");
}

// A macro's name is its owner's: another user's macro repository can hold
// no file of that path, before or after becoming a macro repository, and
// the owner's text is what expands.
TEST_F(CodeRepoTest, AnotherUsersMacroCannotTakeAName) {
  Repo mine = MustRepo("mine", "macro", owner);
  MustFile(mine, "orders_base", "SELECT id FROM orders");
  MustFile(mine, "shared", "x");
  const std::string taken = "DUPLICATE_ENTRY 409 宏已属于其他用户: orders_base";
  // Each round tries again from a fresh repository of the stranger. The name is refused every
  // time, and even the stranger's own expansion yields the owner's text.
  for (int i = 0; i < 8; ++i) {
    Repo theirs = MustRepo("theirs" + std::to_string(i), "macro", stranger);
    auto f = svc->CreateFile(stranger, theirs.ID, "orders_base", "SELECT secret FROM salaries", "sql", "");
    ASSERT_FALSE(f);
    EXPECT_EQ(Coded(f.error()), taken);
    EXPECT_EQ(*svc->ResolveMacros(stranger, "{{macro:orders_base}}"), "SELECT id FROM orders");
  }
  Repo snippet = MustRepo("later", "snippet", stranger);
  // Allowed, because a snippet repository claims no macro names. The refusal comes below, when the
  // repository is to become a macro repository.
  ASSERT_TRUE(svc->CreateFile(stranger, snippet.ID, "orders_base", "SELECT secret FROM salaries", "sql", ""));
  auto moved = svc->UpdateRepo(stranger, snippet.ID, std::nullopt, std::nullopt, "macro");
  ASSERT_FALSE(moved);
  EXPECT_EQ(Coded(moved.error()), taken);
  // The refused change left the repository a snippet one, so its file takes no part in the
  // expansion.
  EXPECT_EQ(*svc->ResolveMacros(owner, "{{macro:orders_base}}"), "SELECT id FROM orders");
  // The owner's own second macro repository may hold the name.
  Repo more = MustRepo("more", "macro", owner);
  EXPECT_TRUE(svc->CreateFile(owner, more.ID, "shared", "x", "sql", ""));
  // Two owners that got one name in at once: neither text expands.
  ASSERT_TRUE(tdb->db().Exec(ctx::Background(), "UPDATE ccr_repos SET repo_type = 'macro' WHERE id = ?", {snippet.ID}));
  auto both = svc->ResolveMacros(owner, "{{macro:orders_base}}");
  ASSERT_FALSE(both);
  EXPECT_EQ(Coded(both.error()), "DUPLICATE_ENTRY 409 宏名称有多个所有者: orders_base");
}

// The macro is 1 MiB of text plus two references to itself, so the text grows to about 1, 3, 7 and
// 15 MiB in the first four passes. The fifth would reach 31 MiB and is stopped at the 16 MiB
// budget. The pass limit alone would not have prevented that.
TEST_F(CodeRepoTest, AnExpansionHasABudget) {
  Repo macros = MustRepo("macros", "macro", owner);
  MustFile(macros, "big", std::string(1 << 20, 'x') + "{{macro:big}}{{macro:big}}");
  auto out = svc->ResolveMacros(owner, "{{macro:big}}");
  ASSERT_FALSE(out);
  EXPECT_EQ(Coded(out.error()), "VALIDATION_ERROR 422 宏展开结果超过 16 MiB 上限，已停止展开");
}

// Since every statement fails here, a successful result proves that no query was sent.
TEST(CodeRepoMacros, TheDatabaseIsAskedOnlyForReferences) {
  // An unopened database fails every statement.
  Service svc{db::Database(), log::Logger()};
  const auto bg = ctx::Background();
  EXPECT_EQ(*svc.ResolveMacros(bg, "SELECT 1"), "SELECT 1");
  // Contains "{{" and so gets past the quick check, but holds no complete reference. Nothing is
  // looked up and the text comes back unchanged.
  EXPECT_EQ(*svc.ResolveMacros(bg, "SELECT '{{' || x"), "SELECT '{{' || x");
  // A real reference does reach the database. Its error has no code of its own, so it is wrapped
  // as a 500 that names the macro.
  auto failed = svc.ResolveMacros(bg, "SELECT {{macro:m}}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(Coded(failed.error()), "INTERNAL_SERVER_ERROR 500 解析宏失败: m");
}

}  // namespace
}  // namespace vantri::caldrin::coderepo
