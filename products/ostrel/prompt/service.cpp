/*
 * Implements the template library on the `prompts` table, along with its seeding, the standard
 * placeholders and the token estimate. Methods check their input in memory first and then go to
 * the database, and failures become coded errors through the small helpers at the top. Update and
 * Rollback move the active flag inside a transaction that first calls lockName, which keeps one
 * active version per name. Compile joins the parts: it takes the active version from GetActive,
 * renders it and estimates the tokens of the result.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/prompt/prompt.h"

namespace vantri::ostrel::prompt {
namespace {

// The text shown to the client is in `detail`; the underlying error, if there is one, is attached
// as the cause.
ierr::QErr coded(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}
ierr::QErr invalid(std::string detail) { return coded("INVALID_REQUEST", 400, std::move(detail)); }
ierr::QErr invalidTemplate(std::string prefix, const Error& err) {
  return coded("INVALID_TEMPLATE", 400, prefix + ErrorText(err), err);
}
ierr::QErr notFound(std::string detail) { return coded("NOT_FOUND", 404, std::move(detail)); }
ierr::QErr conflict(std::string detail) { return coded("CONFLICT", 409, std::move(detail)); }
ierr::QErr dbErr(std::string_view prefix, const Error& err) {
  return coded("DB_ERROR", 500, std::string(prefix) + ErrorText(err), err);
}

// Used for refusal only: content that is not blank is stored as sent, with its surrounding space.
bool blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

// Works on bytes, so a Han character fails because its UTF-8 bytes lie outside these ranges. An
// empty name passes, which is why callers test for that separately.
bool validName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// A name no row can hold: Create and the seeds store only names that pass
// validName. Such a name is unknown without asking the database, which may
// refuse it (PostgreSQL and NUL or broken UTF-8) or match another row
// (MySQL ignores trailing blanks).
bool unstorable(std::string_view name) { return name.empty() || !validName(name); }

const char* kByVersionDesc = "version DESC";

class promptService final : public PromptService {
 public:
  promptService(db::Database db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}

  Result<std::vector<Prompt>> List(const ctx::Context& c) override {
    // Reads all versions of all names; the loop below relies on the highest version of a name
    // coming first.
    auto rows = db::Find<Prompt>(c, db_, "", {}, {.order_by = "name ASC, version DESC"});
    if (!rows) return Fail(dbErr("查询模板列表失败: ", rows.error()));
    // Keyed by name, so the result is in byte order whatever collation the database sorts by.
    std::map<std::string, Prompt> kept;
    for (auto& p : *rows) {
      auto it = kept.find(p.Name);
      // The first row of a name is kept until an active one turns up. With versions 3, 2 and 1
      // where 2 is active, 3 is stored, then replaced by 2, and 1 is passed over. A name without
      // an active version would be listed with its highest.
      if (it == kept.end()) {
        kept.emplace(p.Name, std::move(p));
      } else if (p.Active && !it->second.Active) {
        it->second = std::move(p);
      }
    }
    std::vector<Prompt> out;
    out.reserve(kept.size());
    for (auto& [name, p] : kept) out.push_back(std::move(p));
    return out;
  }

  Result<Prompt> Create(const ctx::Context& c, const CreateRequest& req) override {
    // Trimmed before the checks, so " sales " is stored as "sales", while a blank inside the name
    // is refused by validName.
    const std::string name(text::TrimUnicodeSpace(req.Name));
    if (name.empty()) return Fail(invalid("模板名不能为空"));
    if (blank(req.Content)) return Fail(invalid("模板内容不能为空"));
    if (!validName(name)) return Fail(invalid("模板名仅允许字母、数字、下划线"));
    if (auto st = validateTemplate(req.Content); !st) return Fail(invalidTemplate("模板解析失败: ", st.error()));
    // Counts versions whether active or not: a name with any row must be changed through Update.
    auto n = db::Count<Prompt>(c, db_, "name = ?", {name});
    if (!n) return Fail(dbErr("校验模板是否存在失败: ", n.error()));
    if (*n > 0) return Fail(conflict(fmt::format("模板 {} 已存在，请使用 PUT 更新", text::Quote(name))));
    Prompt p;
    p.Name = name;
    p.Version = 1;
    p.Content = req.Content;
    p.Active = true;
    p.ModelFamily = req.ModelFamily.empty() ? "deepseek" : req.ModelFamily;
    p.Description = req.Description;
    if (auto st = db::Insert(c, db_, p); !st) return Fail(dbErr("创建模板失败: ", st.error()));
    return p;
  }

  Result<Prompt> GetActive(const ctx::Context& c, const std::string& name) override {
    // One message serves both a name that cannot exist and a name with no active row, so the
    // caller sees no difference.
    auto missing = [&] { return notFound(fmt::format("模板 {} 不存在或尚无激活版本", text::Quote(name))); };
    if (unstorable(name)) return Fail(missing());
    auto row = db::First<Prompt>(c, db_, "name = ? AND active = ?", {name, true});
    // Two levels: a failed result is a database error (500), while a successful but empty one
    // means that no row matched (404).
    if (!row) return Fail(dbErr("查询模板失败: ", row.error()));
    if (!*row) return Fail(missing());
    return std::move(**row);
  }

  Result<Prompt> Update(const ctx::Context& c, const std::string& name, const UpdateRequest& req) override {
    if (blank(req.Content)) return Fail(invalid("模板内容不能为空"));
    if (auto st = validateTemplate(req.Content); !st) return Fail(invalidTemplate("模板解析失败: ", st.error()));
    auto missing = [&] { return notFound(fmt::format("模板 {} 不存在", text::Quote(name))); };
    if (unstorable(name)) return Fail(missing());
    // The newest version is read under the name's lock: two updates at
    // once make two versions, and an update after a delete finds nothing.
    Prompt p;
    // The transaction ends in a failure both when the name has no rows and when the database
    // fails; this flag tells the 404 from the 500.
    bool gone = false;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(lockName(c, tx, name));
      // Takes the highest version and not the active one. After a rollback from 2 to 1 the next
      // update must become 3, since 2 is still in the table.
      VT_TRY(auto last, db::First<Prompt>(c, tx, "name = ?", {name}, {.order_by = kByVersionDesc}));
      if (!last) {
        gone = true;
        return Fail(NewError("no version"));
      }
      p.Name = last->Name;
      p.Version = last->Version + 1;
      p.Content = req.Content;
      p.Active = true;
      // The family comes from the request, else from the newest version, else the default.
      p.ModelFamily = !req.ModelFamily.empty()    ? req.ModelFamily
                      : !last->ModelFamily.empty() ? last->ModelFamily
                                                   : "deepseek";
      p.Description = req.Description;
      // Clears the flag on all versions of the name before the new one is inserted as active. Both
      // happen in one transaction, so a failed insert also undoes the clearing.
      VT_CHECK(tx.Exec(c, "UPDATE prompts SET active = ?, updated_at = ? WHERE name = ?",
                       {false, text::Now(), p.Name}));
      return db::Insert(c, tx, p);
    });
    // Must be tested before `st`, which is a failure in this case too and would be reported as a
    // database error.
    if (gone) return Fail(missing());
    if (!st) return Fail(dbErr("更新模板失败: ", st.error()));
    return p;
  }

  Status Delete(const ctx::Context& c, const std::string& name) override {
    auto missing = [&] { return notFound(fmt::format("模板 {} 不存在", text::Quote(name))); };
    if (unstorable(name)) return Fail(missing());
    // Removes all versions, the active one included; zero rows removed means the name was unknown.
    auto n = db::Delete<Prompt>(c, db_, "name = ?", {name});
    if (!n) return Fail(dbErr("删除模板失败: ", n.error()));
    if (*n == 0) return Fail(missing());
    return {};
  }

  Status DeleteVersion(const ctx::Context& c, const std::string& name, int64_t version) override {
    // Reading first separates an unknown version (404) from an active one (409), which the count
    // of deleted rows alone could not do.
    VT_TRY(auto row, version_(c, name, version));
    auto active = [&] {
      return conflict(fmt::format("版本 {} 是模板 {} 的当前生效版本，不可删除；请先回滚到其它版本，或删除整个模板",
                                  version, text::Quote(name)));
    };
    if (row.Active) return Fail(active());
    // The active condition is repeated in the statement itself, so a version that was activated
    // after the read above is not deleted.
    auto n = db::Delete<Prompt>(c, db_, "name = ? AND version = ? AND active = ?", {name, version, false});
    if (!n) return Fail(dbErr("删除模板版本失败: ", n.error()));
    // Made active or deleted since it was read: nothing was deleted.
    if (*n == 0) {
      // Returns 404 if the version has gone; if it is still there, it was made active in the
      // meantime, which is the conflict below.
      VT_TRY(auto now, version_(c, name, version));
      (void)now;
      return Fail(active());
    }
    return {};
  }

  Result<std::vector<Prompt>> ListVersions(const ctx::Context& c, const std::string& name) override {
    auto missing = [&] { return notFound(fmt::format("模板 {} 不存在", text::Quote(name))); };
    if (unstorable(name)) return Fail(missing());
    auto rows = db::Find<Prompt>(c, db_, "name = ?", {name}, {.order_by = kByVersionDesc});
    if (!rows) return Fail(dbErr("查询模板版本失败: ", rows.error()));
    // A known name has at least one version, so an empty result means the name is unknown.
    if (rows->empty()) return Fail(missing());
    return std::move(*rows);
  }

  Result<Prompt> Rollback(const ctx::Context& c, const std::string& name, int64_t version) override {
    // Refuses an unknown version before a transaction is opened, and supplies the row that is
    // returned at the end.
    VT_TRY(auto row, version_(c, name, version));
    bool gone = false;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(lockName(c, tx, name));
      const Time now = text::Now();
      // Clears all versions, then the next statement sets the one asked for. Rolling back to the
      // version already active works too: it is cleared and set again.
      VT_CHECK(tx.Exec(c, "UPDATE prompts SET active = ?, updated_at = ? WHERE name = ?", {false, now, name}));
      VT_TRY(auto set, tx.Exec(c, "UPDATE prompts SET active = ?, updated_at = ? WHERE name = ? AND version = ?",
                               {true, now, name, version}));
      // Deleted since it was read: the name keeps its active version.
      if (set.rows_affected == 0) {
        gone = true;
        // Returning a failure undoes the clearing above; returning success here would leave the
        // name without an active version.
        return Fail(NewError("version deleted"));
      }
      return {};
    });
    if (gone) return Fail(missingVersion(name, version));
    if (!st) return Fail(dbErr("回滚模板版本失败: ", st.error()));
    // The row was read before the transaction, so its flag is set here to match the table.
    row.Active = true;
    return row;
  }

  Result<CompileResult> Compile(const ctx::Context& c, const std::string& name, const Variables& variables) override {
    VT_TRY(auto p, GetActive(c, name));
    auto rendered = RenderTemplate(p.Content, variables);
    if (!rendered) return Fail(invalidTemplate("模板渲染失败: ", rendered.error()));
    CompileResult out;
    out.Name = p.Name;
    out.Version = p.Version;
    // Has to come before the next line, which moves the text away.
    out.EstimatedTokens = EstimateTokens(*rendered);
    out.RenderedContent = std::move(*rendered);
    return out;
  }

 private:
  static ierr::QErr missingVersion(const std::string& name, int64_t version) {
    return notFound(fmt::format("模板 {} 的版本 {} 不存在", text::Quote(name), version));
  }

  // Reads one version, active or not, for DeleteVersion and Rollback. An unstorable name gets the
  // same 404 as a missing version.
  Result<Prompt> version_(const ctx::Context& c, const std::string& name, int64_t version) {
    if (unstorable(name)) return Fail(missingVersion(name, version));
    auto row = db::First<Prompt>(c, db_, "name = ? AND version = ?", {name, version});
    if (!row) return Fail(dbErr("查询模板版本失败: ", row.error()));
    if (!*row) return Fail(missingVersion(name, version));
    return std::move(**row);
  }

  // Holds the name's rows for the transaction, before anything of them is
  // read. On PostgreSQL a statement that waited for another transaction's
  // rows still reads what was committed when it began, so without this a
  // rollback waiting on an update would miss the version that update
  // inserted and leave two active; on MySQL the transaction's reads would
  // keep the snapshot of its first read. SQLite runs one write transaction
  // at a time.
  static Status lockName(const ctx::Context& c, const db::Tx& tx, const std::string& name) {
    // SQLite has no FOR UPDATE clause, so the query below would fail there.
    if (tx.GetDialect() == db::Dialect::SQLite) return {};
    // The rows themselves are not used; the query is run for its locks. An unknown name locks
    // nothing, and the caller's next statements then find no rows.
    VT_CHECK(tx.Query(c, "SELECT id FROM prompts WHERE name = ? FOR UPDATE", {name}));
    return {};
  }

  db::Database db_;
  log::Logger logger_;
};

}  // namespace

Json ToJson(const CompileResult& r) {
  return Json{{"name", r.Name},
              {"version", r.Version},
              {"rendered_content", r.RenderedContent},
              {"estimated_tokens", r.EstimatedTokens}};
}

std::shared_ptr<PromptService> NewService(db::Database db, log::Logger logger) {
  return std::make_shared<promptService>(std::move(db), std::move(logger));
}

const std::vector<std::string>& standardPlaceholders() {
  // These are the names a template writes after the dot, as in {{.Question}}, and their case
  // matters. Removing one makes templates that use it print "<no value>" where the variable is not
  // given.
  static const std::vector<std::string> names = {"Question",        "TableSchemas",   "ColumnSynonyms", "KnowledgeContext",
                                                 "FewShotExamples", "HistoryContext", "SecurityHints"};
  return names;
}

namespace {

bool isHan(uint32_t cp) {
  // Both ends of a range are included. Full-width punctuation such as U+FF0C lies outside them and
  // is not counted.
  static constexpr std::pair<uint32_t, uint32_t> ranges[] = {
      {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
      {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
      {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
      {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
      {0x30000, 0x3134A}, {0x31350, 0x323AF},
  };
  for (const auto& [lo, hi] : ranges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

}  // namespace

// Walks the text once, counting words and Han characters apart. For "abc12 表结构数据" that is one word
// and five Han characters, so 1 + 5 / 4 = 2.
int64_t EstimateTokens(std::string_view s) {
  int64_t words = 0, han = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    // A word is counted at its first letter or digit; anything else, a Han character included,
    // ends it, so "a_b" counts as two.
    if (alnum && !in_word) ++words;
    in_word = alnum;
    if (ch < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    // Bytes that do not decode are skipped one at a time, so the loop still moves forward on
    // broken UTF-8.
    if (n == 0) {
      ++i;
      continue;
    }
    if (isHan(cp)) ++han;
    i += n;
  }
  // Integer division drops the remainder: three Han characters add nothing, four add one.
  return words + han / 4;
}

Status SeedTemplates(const ctx::Context& c, const db::Database& db, const log::Logger& logger) {
  auto n = db::Count<Prompt>(c, db, "");
  if (!n) return Fail(dbErr("统计 prompts 表失败: ", n.error()));
  // A single row of any name is enough to skip seeding, so a built-in template that was deleted
  // does not come back while other templates remain.
  if (*n > 0) {
    logger.Info(c, "prompts 表已有数据，跳过 P0 模板初始化", {{"count", *n}});
    return {};
  }
  for (const auto& seed : seedPrompts()) {
    Prompt p;
    p.Name = seed.Name;
    p.Version = 1;
    p.Content = seed.Content;
    p.Active = true;
    p.ModelFamily = "deepseek";
    p.Description = seed.Description;
    // The error text names the template that could not be stored, and the templates after it are
    // not tried.
    if (auto st = db::Insert(c, db, p); !st)
      return Fail(dbErr(std::string("初始化模板 ") + seed.Name + " 失败: ", st.error()));
    logger.Info(c, "P0 prompt template seeded", {{"name", seed.Name}});
  }
  return {};
}

}  // namespace vantri::ostrel::prompt
