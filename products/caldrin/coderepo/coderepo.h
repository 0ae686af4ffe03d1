// Code repositories: named collections of text files (SQL, scripts,
// configuration) with a version history per file. The files of a
// repository of type "macro" are SQL macros: {{macro:name}} in ontology SQL
// expands to the content of the macro file whose path is the name.
//
//   auto repos = std::make_shared<coderepo::Service>(db, logger);
//   repos->WithChangeCheck(owner_or_admin);
//   ontology_sql->SetMacroResolver([repos](auto& c, auto& sql) { return repos->ResolveMacros(c, sql); });
//   coderepo::RegisterCodeRepoRoutes(authed, repos);
//
// A repository and its files are changed and deleted only by those the
// change check admits for the repository's owner (403 AUTHZ_ERROR "需要
// admin 权限" otherwise); reading, listing and expanding stay open. A
// macro name belongs to one owner: another owner's macro repository cannot
// hold a file of that path (409 DUPLICATE_ENTRY "宏已属于其他用户"). A
// file's content update applies only to the version it read: a concurrent
// update that got there first answers 409 DUPLICATE_ENTRY.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::caldrin::coderepo {

// Table ccr_repos.
struct Repo {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string RepoType{};
  std::string Owner{};
  Time CreatedAt{};
};

// Table ccr_files: a file with its current content.
struct File {
  std::string ID{};
  std::string RepoID{};
  std::string Path{};
  std::string Content{};
  std::string Language{};
  int64_t Version = 1;
  std::string UpdatedBy{};
  Time UpdatedAt{};
};

// Table ccr_revisions: one earlier version of a file.
struct Revision {
  std::string ID{};
  std::string FileID{};
  int64_t Version = 0;
  std::string Content{};
  std::string UpdatedBy{};
  Time UpdatedAt{};
};

const db::Table<Repo>& DescribeTable(const Repo*);
const db::Table<File>& DescribeTable(const File*);
const db::Table<Revision>& DescribeTable(const Revision*);
Json ToJson(const Repo& r);
Json ToJson(const File& f);
Json ToJson(const Revision& r);

// Creates or migrates ccr_repos, ccr_files and ccr_revisions.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

// Macro expansion stops at this many passes.
inline constexpr int kMacroPasses = 5;
// The largest text an expansion may build (VALIDATION_ERROR beyond it).
inline constexpr size_t kMacroTextBudget = size_t{16} << 20;

// Whether the caller of `ctx` may change what `owner` owns.
using ChangeCheck = std::function<bool(const ctx::Context& ctx, const std::string& owner)>;

class Service {
 public:
  Service(db::Database db, log::Logger logger);

  // Without one: the context's user id must equal the owner.
  Service& WithChangeCheck(ChangeCheck check);

  Result<Repo> CreateRepo(const ctx::Context& c, const std::string& name, const std::string& description,
                          const std::string& repo_type, const std::string& owner);
  Result<Repo> GetRepo(const ctx::Context& c, const std::string& id);
  // Newest first.
  Result<std::vector<Repo>> ListRepos(const ctx::Context& c);
  Result<Repo> UpdateRepo(const ctx::Context& c, const std::string& id, const std::optional<std::string>& name,
                          const std::optional<std::string>& description,
                          const std::optional<std::string>& repo_type);
  // The repository with its files and their revisions, in one transaction.
  Status DeleteRepo(const ctx::Context& c, const std::string& id);

  Result<File> CreateFile(const ctx::Context& c, const std::string& repo_id, const std::string& path,
                          const std::string& content, const std::string& language, const std::string& updated_by);
  Result<File> GetFile(const ctx::Context& c, const std::string& id);
  // By path.
  Result<std::vector<File>> ListFiles(const ctx::Context& c, const std::string& repo_id);
  // A content change keeps the previous version as a revision; a language
  // change alone writes no revision.
  Result<File> UpdateFile(const ctx::Context& c, const std::string& id, const std::optional<std::string>& content,
                          const std::optional<std::string>& language, const std::string& updated_by);
  Status DeleteFile(const ctx::Context& c, const std::string& id);
  // Newest version first.
  Result<std::vector<Revision>> Revisions(const ctx::Context& c, const std::string& file_id);

  // {{macro:name}} references replaced by the content of the macro files
  // they name, nested ones in later passes (at most kMacroPasses); a name
  // without a macro file stays as written. Each name is looked up once.
  Result<std::string> ResolveMacros(const ctx::Context& c, const std::string& sql);

 private:
  Status authorizeChange(const ctx::Context& c, const std::string& owner) const;
  Result<std::optional<std::string>> loadMacro(const ctx::Context& c, const std::string& name);
  // A macro name belongs to the owner whose macro repository holds it: the
  // names are refused (409) to `repo` when another owner holds one.
  Status claimMacroNames(const ctx::Context& c, const Repo& repo, const std::vector<std::string>& names);

  db::Database db_;
  log::Logger logger_;
  ChangeCheck change_;
};

// The language accepted, "sql" for an empty one.
Result<std::string> normalizeLanguage(const std::string& language);
// The trimmed value, else the fallback.
std::string ownerOr(const std::string& value, const std::string& fallback);

// The twelve "/coderepo" routes on `g`.
void RegisterCodeRepoRoutes(http::RouterGroup& g, std::shared_ptr<Service> svc);

}  // namespace vantri::caldrin::coderepo
