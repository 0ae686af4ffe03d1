/*
 * Stores repositories, files and revisions through the database layer and expands macro references
 * in SQL text. A change first loads the row, then passes authorizeChange for the repository's
 * owner, then validates its input and writes. Uniqueness is checked by a count for a clear message
 * and again by the table's unique index, which decides between concurrent writers. Macro names
 * have no such index: claimMacroNames refuses a name another owner holds, and loadMacro refuses to
 * expand one that two owners hold after all.
 */
#include <chrono>
#include <map>
#include <set>

#include <re2/re2.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/coderepo/coderepo.h"

namespace vantri::caldrin::coderepo {
namespace {

// The detail names the step that failed; the database error goes along as the cause and is not
// part of that text.
Error internal(std::string detail, const Error& cause) { return ierr::NewInternalServerError(std::move(detail), {cause}); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error repoMissing(const std::string& id) { return ierr::New(ierr::ErrNotFound, "仓库不存在: " + id); }
Error fileMissing(const std::string& id) { return ierr::New(ierr::ErrNotFound, "文件不存在: " + id); }
Error repoDuplicate(const std::string& name) { return ierr::New(ierr::ErrDuplicateEntry, "仓库已存在: " + name); }
Error macroTaken(const std::string& name) { return ierr::New(ierr::ErrDuplicateEntry, "宏已属于其他用户: " + name); }

std::string trimmed(const std::string& s) { return std::string(text::TrimSpace(s)); }

// Trims but does not fold case: " macro " gives "macro", while " Macro " is refused. An empty type
// is refused too, where normalizeLanguage has a default.
Result<std::string> normalizeRepoType(const std::string& repo_type) {
  std::string t = trimmed(repo_type);
  if (t != "snippet" && t != "template" && t != "macro") return Fail(validation("仓库类型须为 snippet|template|macro: " + t));
  return t;
}

// Group 1 is the whole reference, group 2 the name. Blanks may stand inside the braces but not
// after the colon: {{ macro:east }} matches, {{macro: east}} does not. The name has no slash, so a
// macro file with the path a/b cannot be referenced.
const re2::RE2& macroRefRe() {
  static const re2::RE2 re(R"((\{\{\s*macro:([A-Za-z0-9_.\-]+)\s*\}\}))");
  return re;
}

// Each reference of the text: its bytes and its name.
struct macroRef {
  // Half-open byte offsets into the text that was searched; they mean nothing for any other text.
  size_t begin = 0;
  size_t end = 0;
  std::string name;
};

// Returns the references from left to right without overlap, which lets ResolveMacros copy the
// text between them in one sweep.
std::vector<macroRef> findRefs(std::string_view text) {
  std::vector<macroRef> out;
  // Slot 0 is the whole match, followed by the two groups of the pattern.
  re2::StringPiece groups[3];
  size_t pos = 0;
  // A match is at least 11 bytes long, so pos moves forward each time and the loop ends.
  while (pos <= text.size() &&
         macroRefRe().Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
    // In "a {{macro:east}} b" the reference begins at 2 and is 14 bytes long, so end is 16 and the
    // next search starts there.
    const size_t begin = static_cast<size_t>(groups[1].data() - text.data());
    out.push_back({begin, begin + groups[1].size(), std::string(groups[2].data(), groups[2].size())});
    pos = begin + groups[1].size();
  }
  return out;
}

// Drops what lies below a microsecond: 1.2345678 s becomes 1.234567 s.
Time writeTime() { return std::chrono::floor<std::chrono::microseconds>(text::Now()); }

}  // namespace

// A blank language becomes "sql"; any other must match exactly after trimming, so "SQL" is
// refused.
Result<std::string> normalizeLanguage(const std::string& language) {
  std::string l = trimmed(language);
  if (l.empty()) return std::string("sql");
  if (l != "sql" && l != "python" && l != "js" && l != "yaml" && l != "go")
    return Fail(validation("文件语言须为 sql|python|js|yaml|go: " + l));
  return l;
}

// Only the value is trimmed; the fallback is returned as it is.
std::string ownerOr(const std::string& value, const std::string& fallback) {
  std::string v = trimmed(value);
  return v.empty() ? fallback : v;
}

Service::Service(db::Database db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}

// Replaces the owner comparison completely: with a check installed, being the owner no longer
// counts by itself. No lock guards change_, so install the check before requests reach the
// service.
Service& Service::WithChangeCheck(ChangeCheck check) {
  change_ = std::move(check);
  return *this;
}

Status Service::authorizeChange(const ctx::Context& c, const std::string& owner) const {
  bool allowed = false;
  if (change_) {
    allowed = change_(c, owner);
  } else {
    // An empty user id is refused even when the owner is empty as well. UpdateFile and DeleteFile
    // depend on this, since they pass an empty owner when the file's repository row is gone.
    const std::string user = c.StringValue(ctx::kUserID);
    allowed = !user.empty() && user == owner;
  }
  if (!allowed) return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
  return {};
}

// Asks for no change permission: there is no owner yet, and the one given is stored, or "system"
// when it is blank.
Result<Repo> Service::CreateRepo(const ctx::Context& c, const std::string& name, const std::string& description,
                                 const std::string& repo_type, const std::string& owner) {
  const std::string n = trimmed(name);
  if (n.empty()) return Fail(validation("仓库名称 name 必填"));
  VT_TRY(std::string type, normalizeRepoType(repo_type));
  auto count = db::Count<Repo>(c, db_, "name = ?", {n});
  if (!count) return Fail(internal("查询仓库失败", count.error()));
  if (*count > 0) return Fail(repoDuplicate(n));
  Repo r{.ID = util::NewUUID(), .Name = n, .Description = trimmed(description), .RepoType = type,
         .Owner = ownerOr(owner, "system")};
  if (auto st = db::Insert(c, db_, r); !st) {
    // A concurrent create of the name that passed the count first.
    if (repository::IsDuplicateKey(st.error())) return Fail(repoDuplicate(n));
    return Fail(internal("创建仓库失败", st.error()));
  }
  return r;
}

Result<Repo> Service::GetRepo(const ctx::Context& c, const std::string& id) {
  auto r = db::First<Repo>(c, db_, "id = ?", {id});
  // Two levels: the result fails when the query fails, and the optional inside is empty when no
  // row has the id.
  if (!r) return Fail(internal("查询仓库失败", r.error()));
  if (!*r) return Fail(repoMissing(id));
  return std::move(**r);
}

Result<std::vector<Repo>> Service::ListRepos(const ctx::Context& c) {
  // The id breaks ties, so repositories created at the same instant keep a stable order.
  auto list = db::Find<Repo>(c, db_, "", {}, {.order_by = "created_at DESC, id"});
  if (!list) return Fail(internal("查询仓库列表失败", list.error()));
  return std::move(*list);
}

// The lookup comes before the permission check, so an unknown id is 404 for everyone. All given
// fields are validated before the single UPDATE, so a bad repo_type also keeps a valid new name
// from being written.
Result<Repo> Service::UpdateRepo(const ctx::Context& c, const std::string& id, const std::optional<std::string>& name,
                                 const std::optional<std::string>& description,
                                 const std::optional<std::string>& repo_type) {
  VT_TRY(Repo current, GetRepo(c, id));
  VT_CHECK(authorizeChange(c, current.Owner));
  std::vector<std::string> sets;
  db::Args args;
  if (name) {
    const std::string n = trimmed(*name);
    if (n.empty()) return Fail(validation("仓库名称不能为空"));
    // Giving a repository its own name again is allowed, also with blanks around it, and needs no
    // count.
    if (n != current.Name) {
      auto count = db::Count<Repo>(c, db_, "name = ? AND id <> ?", {n, id});
      if (!count) return Fail(internal("查询仓库失败", count.error()));
      if (*count > 0) return Fail(repoDuplicate(n));
    }
    sets.push_back("name = ?");
    args.emplace_back(n);
  }
  if (description) {
    sets.push_back("description = ?");
    args.emplace_back(trimmed(*description));
  }
  if (repo_type) {
    VT_TRY(std::string type, normalizeRepoType(*repo_type));
    // Files of other repository types were created without claiming their paths, so all of them
    // are claimed at the moment they would become macros. A repository that is already of type
    // macro claimed its paths earlier.
    if (type == "macro" && current.RepoType != "macro") {
      VT_TRY(auto files, ListFiles(c, id));
      std::vector<std::string> paths;
      for (const auto& f : files) paths.push_back(f.Path);
      VT_CHECK(claimMacroNames(c, current, paths));
    }
    sets.push_back("repo_type = ?");
    args.emplace_back(type);
  }
  if (!sets.empty()) {
    // sets and args grow in step, and the id comes last for the final placeholder. With a name and
    // a type the statement is SET name = ?, repo_type = ? WHERE id = ? and the arguments are name,
    // type, id.
    args.emplace_back(id);
    if (auto st = db_.Exec(c, "UPDATE ccr_repos SET " + text::Join(sets, ", ") + " WHERE id = ?", args); !st) {
      // Another writer can take the name after the count above; the unique column then refuses the
      // UPDATE.
      if (name && repository::IsDuplicateKey(st.error())) return Fail(repoDuplicate(trimmed(*name)));
      return Fail(internal("更新仓库失败", st.error()));
    }
  }
  return GetRepo(c, id);
}

Status Service::DeleteRepo(const ctx::Context& c, const std::string& id) {
  VT_TRY(Repo current, GetRepo(c, id));
  VT_CHECK(authorizeChange(c, current.Owner));
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // The revisions go first because they are found through ccr_files. With the files deleted
    // first, the subquery would be empty and the revisions would stay behind.
    VT_CHECK(tx.Exec(c, "DELETE FROM ccr_revisions WHERE file_id IN (SELECT id FROM ccr_files WHERE repo_id = ?)", {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM ccr_files WHERE repo_id = ?", {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM ccr_repos WHERE id = ?", {id}));
    return {};
  });
  if (!st) return Fail(internal("删除仓库失败", st.error()));
  return {};
}

// The path is trimmed but the content is stored exactly as sent. The returned record is the one
// inserted, not a fresh read.
Result<File> Service::CreateFile(const ctx::Context& c, const std::string& repo_id, const std::string& path,
                                 const std::string& content, const std::string& language,
                                 const std::string& updated_by) {
  VT_TRY(Repo repo, GetRepo(c, repo_id));
  VT_CHECK(authorizeChange(c, repo.Owner));
  const std::string p = trimmed(path);
  if (p.empty()) return Fail(validation("文件路径 path 必填"));
  VT_TRY(std::string lang, normalizeLanguage(language));
  auto count = db::Count<File>(c, db_, "repo_id = ? AND path = ?", {repo_id, p});
  if (!count) return Fail(internal("查询文件失败", count.error()));
  const std::string duplicate = "文件已存在: " + repo.Name + "/" + p;
  if (*count > 0) return Fail(ierr::New(ierr::ErrDuplicateEntry, duplicate));
  // Only macro repositories claim names. The same path in a snippet or template repository is free
  // for anyone until that repository changes its type.
  if (repo.RepoType == "macro") VT_CHECK(claimMacroNames(c, repo, {p}));
  File f{.ID = util::NewUUID(), .RepoID = repo_id, .Path = p, .Content = content, .Language = lang, .Version = 1,
         .UpdatedBy = ownerOr(updated_by, repo.Owner)};
  if (auto st = db::Insert(c, db_, f); !st) {
    // A concurrent create of the same path can pass the count; the index on repo_id and path stops
    // the second insert.
    if (repository::IsDuplicateKey(st.error())) return Fail(ierr::New(ierr::ErrDuplicateEntry, duplicate));
    return Fail(internal("创建文件失败", st.error()));
  }
  return f;
}

Result<File> Service::GetFile(const ctx::Context& c, const std::string& id) {
  auto f = db::First<File>(c, db_, "id = ?", {id});
  if (!f) return Fail(internal("查询文件失败", f.error()));
  if (!*f) return Fail(fileMissing(id));
  return std::move(**f);
}

Result<std::vector<File>> Service::ListFiles(const ctx::Context& c, const std::string& repo_id) {
  auto list = db::Find<File>(c, db_, "repo_id = ?", {repo_id}, {.order_by = "path"});
  if (!list) return Fail(internal("查询文件列表失败", list.error()));
  return std::move(*list);
}

// Three outcomes: changed content writes a revision and raises the version, a language alone
// updates the row in place, and neither writes nothing. The new content is compared with the row
// read here, and the write holds only if that version is still the current one.
Result<File> Service::UpdateFile(const ctx::Context& c, const std::string& id, const std::optional<std::string>& content,
                                 const std::optional<std::string>& language, const std::string& updated_by) {
  VT_TRY(File file, GetFile(c, id));
  // The file's repository decides who may change it.
  auto repo = db::First<Repo>(c, db_, "id = ?", {file.RepoID});
  if (!repo) return Fail(internal("查询仓库失败", repo.error()));
  // Without a repository row the owner is passed as empty, which the default check refuses.
  VT_CHECK(authorizeChange(c, *repo ? (*repo)->Owner : std::string()));
  std::optional<std::string> lang;
  if (language) {
    VT_TRY(lang, normalizeLanguage(*language));
  }
  const std::string updater = ownerOr(updated_by, file.UpdatedBy);
  const Time now = writeTime();
  if (content && *content != file.Content) {
    // The revision takes the author and time of the version being replaced, not those of this
    // update.
    Revision rev{.ID = util::NewUUID(), .FileID = file.ID, .Version = file.Version, .Content = file.Content,
                 .UpdatedBy = file.UpdatedBy, .UpdatedAt = file.UpdatedAt};
    bool lost = false;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // Insert and update share one transaction, so a lost update leaves no revision behind.
      VT_CHECK(db::Insert(c, tx, rev));
      std::string sql = "UPDATE ccr_files SET content = ?, version = ?, updated_by = ?, updated_at = ?";
      db::Args args{*content, file.Version + 1, updater, now};
      if (lang) {
        sql += ", language = ?";
        args.emplace_back(*lang);
      }
      // The version condition detects a concurrent update. If version 3 was read, this writes 4
      // only where the row still has 3; once another update has made it 4, no row matches.
      sql += " WHERE id = ? AND version = ?";
      args.emplace_back(file.ID);
      args.emplace_back(file.Version);
      VT_TRY(db::ExecResult res, tx.Exec(c, sql, args));
      // Another update wrote the version first: nothing of this one stays.
      if (res.rows_affected == 0) {
        lost = true;
        // Failing the transaction undoes the inserted revision. The flag is needed because the
        // error alone would be reported as a plain database failure.
        return Fail(NewError("version moved"));
      }
      return {};
    });
    // Tested before st, which has failed in this case too and would turn the conflict into a 500.
    if (lost)
      return Fail(ierr::New(ierr::ErrDuplicateEntry, "文件已被并发更新（版本 " + std::to_string(file.Version) +
                                                         " 已不是当前版本），请重新读取后再更新"));
    if (!st) return Fail(internal("更新文件失败", st.error()));
  } else if (lang) {
    // No version condition here: the version does not move, and of two concurrent language changes
    // the later one stays.
    if (auto st = db_.Exec(c, "UPDATE ccr_files SET language = ?, updated_by = ?, updated_at = ? WHERE id = ?",
                           {*lang, updater, now, file.ID});
        !st)
      return Fail(internal("更新文件失败", st.error()));
  }
  return GetFile(c, id);
}

// Both deletes run in one transaction, so a failure in the second also brings the revisions back.
Status Service::DeleteFile(const ctx::Context& c, const std::string& id) {
  VT_TRY(File file, GetFile(c, id));
  auto repo = db::First<Repo>(c, db_, "id = ?", {file.RepoID});
  if (!repo) return Fail(internal("查询仓库失败", repo.error()));
  VT_CHECK(authorizeChange(c, *repo ? (*repo)->Owner : std::string()));
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(tx.Exec(c, "DELETE FROM ccr_revisions WHERE file_id = ?", {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM ccr_files WHERE id = ?", {id}));
    return {};
  });
  if (!st) return Fail(internal("删除文件失败", st.error()));
  return {};
}

Result<std::vector<Revision>> Service::Revisions(const ctx::Context& c, const std::string& file_id) {
  // Makes an unknown file a 404; the query alone would give an empty list for it.
  VT_CHECK(GetFile(c, file_id));
  auto list = db::Find<Revision>(c, db_, "file_id = ?", {file_id}, {.order_by = "version DESC"});
  if (!list) return Fail(internal("查询版本历史失败", list.error()));
  return std::move(*list);
}

// Counts files of the same path in macro repositories of other owners, so an owner may hold one
// name in several repositories. It reads only and reserves nothing: two claims at the same time
// can both pass, which loadMacro catches.
Status Service::claimMacroNames(const ctx::Context& c, const Repo& repo, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    VT_TRY(db::Rows rows, db_.Query(c,
                                    "SELECT COUNT(*) FROM ccr_files f JOIN ccr_repos r ON r.id = f.repo_id AND "
                                    "r.repo_type = 'macro' WHERE f.path = ? AND r.owner <> ?",
                                    {name, repo.Owner}));
    if (!rows.empty() && db::ToInt(rows[0][0]).value_or(0) > 0) return Fail(macroTaken(name));
  }
  return {};
}

// An empty optional means there is no such macro, while an empty string is a macro that expands to
// nothing. If one owner holds the name in several repositories, the file with the smallest id
// wins, so the choice is the same on every call.
Result<std::optional<std::string>> Service::loadMacro(const ctx::Context& c, const std::string& name) {
  VT_TRY(db::Rows rows, db_.Query(c,
                                  "SELECT f.content, r.owner FROM ccr_files f JOIN ccr_repos r ON r.id = f.repo_id AND "
                                  "r.repo_type = 'macro' WHERE f.path = ? ORDER BY f.id ASC",
                                  {name}));
  if (rows.empty()) return std::optional<std::string>();
  // Two owners of one name (two claims that raced): neither is expanded,
  // so no one's text stands in for another's.
  for (const auto& row : rows)
    if (db::ToText(row[1]).value_or("") != db::ToText(rows[0][1]).value_or(""))
      return Fail(ierr::New(ierr::ErrDuplicateEntry, "宏名称有多个所有者: " + name));
  if (db::IsNull(rows[0][0])) return std::optional<std::string>(std::string());
  VT_TRY(std::string content, db::ToText(rows[0][0]));
  return std::optional<std::string>(std::move(content));
}

// Each pass replaces the references of the current text, and the next pass looks at what was
// inserted. References still left after the last pass stay as written, which also ends macros that
// refer to themselves.
Result<std::string> Service::ResolveMacros(const ctx::Context& c, const std::string& sql) {
  if (sql.find("{{") == std::string::npos) return sql;
  // Both live across the passes, so a name is queried once per call, whether it was found or not.
  // Nothing is kept between calls, so a changed macro takes effect on the next one.
  std::map<std::string, std::string, std::less<>> resolved;
  std::set<std::string, std::less<>> missing;
  std::string current = sql;
  for (int pass = 0; pass < kMacroPasses; ++pass) {
    if (current.find("{{") == std::string::npos) break;
    const auto refs = findRefs(current);
    for (const auto& r : refs) {
      if (resolved.contains(r.name) || missing.contains(r.name)) continue;
      auto content = loadMacro(c, r.name);
      // A coded error, such as the 409 for two owners, keeps its code; any other becomes a 500
      // that names the macro.
      if (!content)
        return Fail(ierr::AsQuendel(content.error()) ? content.error() : internal("解析宏失败: " + r.name, content.error()));
      if (*content) {
        resolved.emplace(r.name, std::move(**content));
      } else {
        missing.insert(r.name);
      }
    }
    std::string next;
    // at is the end of the part of current already carried over to next.
    size_t at = 0, replaced = 0;
    for (const auto& r : refs) {
      auto it = resolved.find(r.name);
      // Leaving at where it is makes the next append, or the tail, copy this reference unchanged.
      if (it == resolved.end()) continue;
      // Checked before appending, so next never grows beyond the budget. For "WHERE
      // {{macro:east}}" the sum is 0 + 6 + the length of the macro's content.
      if (next.size() + (r.begin - at) + it->second.size() > kMacroTextBudget)
        return Fail(validation("宏展开结果超过 16 MiB 上限，已停止展开"));
      next.append(current, at, r.begin - at);
      next += it->second;
      at = r.end;
      ++replaced;
    }
    // No reference had a macro, so another pass would see the same text.
    if (replaced == 0) break;
    if (next.size() + (current.size() - at) > kMacroTextBudget)
      return Fail(validation("宏展开结果超过 16 MiB 上限，已停止展开"));
    next.append(current, at, std::string::npos);
    current = std::move(next);
  }
  return current;
}

}  // namespace vantri::caldrin::coderepo
