/*
 * Checks SQL statements against a user's roles, column grants and policies and rewrites them under
 * those policies, or refuses them with an error. The public functions are thin overloads that
 * settle the dialect and end in validate, rls, cls, securityPolicies or statementOnSource. Those
 * load the user's access data part by part through cachedPart, which shares s.sqlAccess under its
 * mutex, then guard, confirm and rewrite the text. Confirmations that passed are shared between
 * users through s.sqlConfirmations. Confirmations look at the text before the rewrites, and the
 * column rewrite comes before the row rewrite.
 */
#include "platform/auth/sql_security.h"

#include "platform/auth/security_service.h"
#include "platform/auth/sql_confirm.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/auth/sql_strict.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

// At most 100 code points, then "...(截断)".
std::string sqlPreview(std::string_view sql) {
  // Counts the bytes that start a code point, skipping UTF-8 continuation bytes (10xxxxxx), and
  // cuts just before the 101st start, so a multi-byte character is not split. 100 ASCII letters
  // come back whole; with 101 the cut falls at i = 100 and the suffix follows.
  size_t points = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if ((static_cast<unsigned char>(sql[i]) & 0xC0) == 0x80) continue;
    if (++points > 100) return std::string(sql.substr(0, i)) + "...(截断)";
  }
  return std::string(sql);
}

}  // namespace

std::string sqlDialect(const securityService& s) {
  // A service without a config counts as "postgres", as does any other configured type.
  return s.config && text::EqualFold(s.config->Database.Type, "sqlite") ? "sqlite" : "postgres";
}

// Only a failed read of the user's role links fails the call; later failures shorten the list.
// `complete` is cleared but not set here, so the caller must start it at true.
Result<std::vector<model::RowLevelSecurityPolicy>> getUserRLSPolicies(securityService& s, const ctx::Context& ctx,
                                                                      const std::string& user_id, bool* complete) {
  auto links = s.userRoleRepo->GetByUserID(ctx, user_id);
  if (!links)
    return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user roles for RLS policies", links.error()));
  std::vector<model::RowLevelSecurityPolicy> out;
  for (const auto& link : *links) {
    auto policy_links = s.roleRLSPolicyRepo->GetByRoleID(ctx, link.RoleID);
    if (!policy_links) {
      s.logger.Error("Failed to retrieve RLS policies for role",
                     {{"role_id", link.RoleID}, {"error", ErrorText(policy_links.error())}});
      if (complete) *complete = false;
      continue;
    }
    for (const auto& pl : *policy_links) {
      auto policy = s.rlspolicyRepo->GetByID(ctx, Key{pl.RowLevelSecurityPolicyID});
      if (!policy) {
        s.logger.Error("Failed to retrieve RLS policy details",
                       {{"policy_id", pl.RowLevelSecurityPolicyID}, {"error", ErrorText(policy.error())}});
        if (complete) *complete = false;
        continue;
      }
      // A link to a policy that does not exist is a definite answer and not a failed read.
      // `complete` stays as it is, so cachedPart may keep the list without this policy.
      if (!*policy) {
        s.logger.Warn("RLS policy referenced by role not found (悬挂绑定), skipping",
                      {{"policy_id", pl.RowLevelSecurityPolicyID}, {"role_id", link.RoleID}});
        continue;
      }
      out.push_back(std::move(**policy));
    }
  }
  return out;
}

Result<std::vector<model::ColumnLevelSecurityPolicy>> getUserCLSPolicies(securityService& s,
                                                                         const ctx::Context& ctx,
                                                                         const std::string& user_id, bool* complete) {
  std::vector<model::ColumnLevelSecurityPolicy> found;
  // Leaves before the user's links are read and without touching `complete`, so the empty list
  // counts as a full answer and can be cached.
  if (!s.clsPolicyRepo || !s.roleCLSPolicyRepo) return found;
  auto links = s.userRoleRepo->GetByUserID(ctx, user_id);
  if (!links)
    return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user roles for CLS policies", links.error()));
  for (const auto& link : *links) {
    auto policy_links = s.roleCLSPolicyRepo->GetByRoleID(ctx, link.RoleID);
    if (!policy_links) {
      s.logger.Error("Failed to retrieve CLS policies for role",
                     {{"role_id", link.RoleID}, {"error", ErrorText(policy_links.error())}});
      if (complete) *complete = false;
      continue;
    }
    for (const auto& pl : *policy_links) {
      auto policy = s.clsPolicyRepo->GetByID(ctx, Key{pl.ColumnLevelSecurityPolicyID});
      if (!policy) {
        s.logger.Error("Failed to retrieve CLS policy details",
                       {{"policy_id", pl.ColumnLevelSecurityPolicyID}, {"error", ErrorText(policy.error())}});
        if (complete) *complete = false;
        continue;
      }
      // A missing policy, or one without a column name or an action, is dropped without a log
      // entry and without clearing `complete`.
      if (!*policy || (*policy)->ColumnName.empty() || (*policy)->Action.empty()) continue;
      found.push_back(std::move(**policy));
    }
  }
  std::vector<model::ColumnLevelSecurityPolicy> out;
  // buildCLSPolicyMap folds policies that arrive through several roles into one per key. Only the
  // values are moved out, and the result takes the map's order, not the link order.
  for (auto& [key, policy] : buildCLSPolicyMap(found)) out.push_back(std::move(policy));
  return out;
}

namespace {

// One part of the user's SqlAccess: kept while the access state is the one
// read before loading it, so a change committed meanwhile makes it stale.
// `load(complete)` clears `complete` when it skipped a record it could not
// read: that answer serves this statement only.
template <class T, class Load>
Result<std::shared_ptr<const T>> cachedPart(securityService& s, const std::string& user_id,
                                            std::shared_ptr<const T> SqlAccess::*part, Load&& load) {
  const uint64_t version = repository::IdentityVersion();
  auto& cache = s.sqlAccess;
  {
    // The mutex covers the lookup only and is released before load runs. The load in
    // rowConditionsOf comes back to this function and to isKept, which take the same mutex. Two
    // threads may therefore load the same part at once; each gets its own valid copy.
    std::lock_guard lock(cache.mu);
    auto it = cache.users.find(user_id);
    // Parts of an entry are filled one by one, so an entry of the right version can still hold a
    // null part. Null means not loaded yet, while an empty list is a kept answer.
    if (it != cache.users.end() && it->second.version == version && it->second.*part) return it->second.*part;
  }
  bool complete = true;
  // A failed load is returned at once and nothing is stored, so the next statement tries again.
  VT_TRY(auto value, load(complete));
  auto kept = std::make_shared<const T>(std::move(value));
  if (!complete) return kept;
  std::lock_guard lock(cache.mu);
  // A full cache is emptied as a whole, and only when a user without an entry arrives. Callers
  // still working with a dropped part keep it alive through their shared_ptr.
  if (cache.users.size() >= SqlAccessCache::capacity && !cache.users.contains(user_id)) cache.users.clear();
  SqlAccess& entry = cache.users[user_id];
  // Keeps an entry's parts to one version. With a value loaded at version 7, an entry at 6 is
  // emptied and raised to 7 before the part goes in; an entry already at 8 is left alone, and the
  // value serves this caller only.
  if (entry.version < version) {
    entry = SqlAccess();
    entry.version = version;
  }
  if (entry.version == version) entry.*part = kept;
  return kept;
}

// Compares pointers, not contents: true only while the cache holds this very object. It turns
// false once the entry is dropped, reset or refilled by another thread, and for a value that was
// not stored because its load was incomplete.
template <class T>
bool isKept(securityService& s, const std::string& user_id, std::shared_ptr<const T> SqlAccess::*part,
            const std::shared_ptr<const T>& value) {
  std::lock_guard lock(s.sqlAccess.mu);
  auto it = s.sqlAccess.users.find(user_id);
  return it != s.sqlAccess.users.end() && it->second.*part == value;
}

Result<std::shared_ptr<const std::vector<model::Role>>> rolesOf(securityService& s, const ctx::Context& ctx,
                                                                const std::string& user_id) {
  return cachedPart(s, user_id, &SqlAccess::roles, [&](bool& complete) { return s.getUserRoles(ctx, user_id, &complete); });
}
Result<std::shared_ptr<const std::vector<std::string>>> allowedColumnsOf(securityService& s, const ctx::Context& ctx,
                                                                         const std::string& user_id) {
  // The repository call gives a full list or an error, so there is no partial result to flag.
  return cachedPart(s, user_id, &SqlAccess::allowedColumns,
                    [&](bool&) { return s.rolePermissionRepo->GetAllowedColumnsByUserID(ctx, user_id); });
}
Result<std::shared_ptr<const std::vector<model::ColumnLevelSecurityPolicy>>> columnPoliciesOf(
    securityService& s, const ctx::Context& ctx, const std::string& user_id) {
  return cachedPart(s, user_id, &SqlAccess::columnPolicies,
                    [&](bool& complete) { return getUserCLSPolicies(s, ctx, user_id, &complete); });
}
Result<std::shared_ptr<const std::vector<model::RowLevelSecurityPolicy>>> rowPoliciesOf(
    securityService& s, const ctx::Context& ctx, const std::string& user_id) {
  return cachedPart(s, user_id, &SqlAccess::rowPolicies,
                    [&](bool& complete) { return getUserRLSPolicies(s, ctx, user_id, &complete); });
}

// Nested use of the cache: the outer cachedPart takes its version first, then the inner calls take
// theirs. If access changes from 7 to 8 in between, policies and roles are stored at 8, isKept
// holds, and the outer store still declines because 8 is not 7.
Result<std::shared_ptr<const rowPolicySet>> rowConditionsOf(securityService& s, const ctx::Context& ctx,
                                                             const std::string& user_id) {
  return cachedPart(s, user_id, &SqlAccess::rowConditions, [&](bool& complete) -> Result<rowPolicySet> {
    VT_TRY(auto policies, rowPoliciesOf(s, ctx, user_id));
    VT_TRY(auto roles, rolesOf(s, ctx, user_id));
    // Kept only with the policies and roles it was made of.
    complete = isKept(s, user_id, &SqlAccess::rowPolicies, policies) && isKept(s, user_id, &SqlAccess::roles, roles);
    // The prepared conditions depend on the user id and roles as well as on the policies, so they
    // are kept per user and not per policy.
    return prepareRowPolicies(*policies, user_id, *roles);
  });
}

// Empty rules mean that no dialect is known, which picks the overload without one.
Result<std::string> guardFor(std::string_view sql, sqlDialectRules rules) {
  return rules ? validateAndRebuildSQLQuery(sql, *rules) : validateAndRebuildSQLQuery(sql);
}

// `once` keeps the statement's reading for the row rewrite that follows.
Result<std::string> columnsFor(const securityService& s, std::string_view sql, const std::vector<std::string>& allowed,
                               const std::vector<model::ColumnLevelSecurityPolicy>& policies, sqlDialectRules rules,
                               sqlReadOnce& once, SQLPolicyReport* report = nullptr) {
  // Without rules, neither `once` nor `report` is filled here, and masks follow the configured
  // platform database. The one entry point that accepts a report takes its rules from the source,
  // so a report comes with rules.
  return rules ? applyColumnLevelSecurityToQuery(sql, allowed, policies, *rules, once, report)
               : applyColumnLevelSecurityToQuery(sql, allowed, policies, sqlDialect(s));
}

Result<std::string> rowsFor(std::string_view sql, const rowPolicySet& policies, sqlDialectRules rules,
                            sqlReadOnce& once, SQLPolicyReport* report = nullptr) {
  return applyRowLevelSecurity(sql, policies, rules, once, report);
}

// PostgreSQL's own parser confirms the strict reading of a statement that a
// rewrite relied on; `level` names the rewrite in the refusal. The parse
// depends on the text alone: a pass is kept under the parser's key.
Status confirmFor(securityService& s, std::string_view sql, sqlDialectRules rules, std::string_view level) {
  // For other dialects, and without a dialect, this succeeds at once: nothing is parsed and
  // nothing is cached.
  if (!rules || *rules != db::Dialect::Postgres) return {};
  // The trimmed text is both what gets parsed and what goes into the key, so a pass belongs to
  // exactly the text that was read, and outer white space does not make a second key.
  const std::string_view text = text::TrimSpace(sql);
  auto confirm = [&]() -> Status {
    VT_TRY(auto strict, readStrictSQL(text, rules));
    VT_TRY(auto seen, postgresReading(text));
    return confirmReading(strict, seen);
  };
  // Source 0 marks a pass given by the parser alone. confirmOnSource bypasses the cache for a
  // database whose identity is 0, so such a pass cannot be taken for one given by a real source.
  const confirmationCache::Key key{.source = 0, .dialect = db::Dialect::Postgres,
                                   .access = repository::IdentityVersion(), .sql = text};
  if (auto agreed = s.sqlConfirmations.Confirm(key, confirm); !agreed) {
    return Fail(NewError(std::string(level) + " security cannot be applied to this statement: " +
                         ErrorText(agreed.error())));
  }
  return {};
}

// The statement, as the source's database reads it, agrees with the strict
// reading and reads plain tables of the source only. The verdict depends on
// the source, the text and the source's catalogue, not on the user: a pass
// is kept per source handle (never for a transaction, which may see its own
// changes of the catalogue) and access state, for the cache's lifetime.
Status confirmOnSource(securityService& s, const ctx::Context& ctx, const db::Session& source,
                       std::string_view text, sqlDialectRules rules, const std::string& user_id) {
  auto confirm = [&]() -> Status {
    VT_TRY(auto strict, readStrictSQL(text, rules));
    // Agreement comes first because confirmPlainTables works from the strict reading and is of use
    // only if the database reads the same statement. Only a disagreement is logged with the user
    // id; a failed strict reading is returned without this warning.
    if (auto agreed = confirmOnDatabase(ctx, source, strict, text); !agreed) {
      s.logger.Warn("the database reads the statement otherwise than the strict reading",
                    {{"user_id", user_id}, {"error", ErrorText(agreed.error())}});
      return agreed;
    }
    return confirmPlainTables(ctx, source, strict);
  };
  const auto* database = dynamic_cast<const db::Database*>(&source);
  // A session that is not a db::Database, or one without an identity, has no key of its own, so
  // its statements are confirmed afresh on each call.
  if (!database || database->Identity() == 0) return confirm();
  return s.sqlConfirmations.Confirm({.source = database->Identity(), .dialect = source.GetDialect(),
                                     .access = repository::IdentityVersion(), .sql = text},
                                    confirm);
}

Status validate(const std::string& sql, sqlDialectRules rules) {
  // The rebuilt text is discarded; only success or the error goes back.
  VT_CHECK(guardFor(sql, rules));
  return {};
}

Result<std::string> rls(securityService& s, const ctx::Context& ctx, const std::string& sql,
                        const std::string& user_id, sqlDialectRules rules) {
  VT_TRY(auto policies, rowConditionsOf(s, ctx, user_id));
  sqlReadOnce once;
  VT_TRY(auto out, rowsFor(sql, *policies, rules, once));
  // An unchanged statement needs no confirmation here. When one is needed, it reads the received
  // text, not the rewritten one.
  if (out != sql) VT_CHECK(confirmFor(s, sql, rules, "row-level"));
  return out;
}

Result<std::string> cls(securityService& s, const ctx::Context& ctx, const std::string& sql,
                        const std::string& user_id, sqlDialectRules rules) {
  VT_TRY(auto allowed, allowedColumnsOf(s, ctx, user_id));
  VT_TRY(auto policies, columnPoliciesOf(s, ctx, user_id));
  sqlReadOnce once;
  // Runs even when grants and policies are both empty, leaving that case to the rewrite itself;
  // securityPolicies skips the column step then.
  VT_TRY(auto out, columnsFor(s, sql, *allowed, *policies, rules, once));
  // Unlike in rls, this runs whether or not the text changed, so a statement PostgreSQL's parser
  // does not confirm is refused even if the rewrite left it alone.
  VT_CHECK(confirmFor(s, sql, rules, "column-level"));
  return out;
}

Result<std::string> securityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                     const std::string& user_id, sqlDialectRules rules,
                                     const db::Session* source = nullptr, SQLPolicyReport* report = nullptr) {
  // The level is tested first so that the preview is not built for nothing. The log entry gets the
  // length and the shortened text, not the whole statement.
  if (s.logger.Enabled(log::Level::Info)) {
    s.logger.Info("Applying security policies to SQL query",
                  {{"user_id", user_id}, {"sql_len", sql.size()}, {"sql_preview", sqlPreview(sql)}});
  }
  VT_TRY(std::string statement, guardFor(sql, rules));
  // A copy is needed because the column rewrite overwrites `statement`, while each confirmation
  // must look at the guarded text from before the rewrites.
  const std::string guarded = statement;
  VT_TRY(auto roles, rolesOf(s, ctx, user_id));
  VT_TRY(auto allowed, allowedColumnsOf(s, ctx, user_id));
  VT_TRY(auto column_policies, columnPoliciesOf(s, ctx, user_id));
  VT_TRY(auto row_policies, rowPoliciesOf(s, ctx, user_id));
  // One grant or one column policy is enough. A user with no grants and a single column policy
  // still goes through the column step.
  const bool by_column = !allowed->empty() || !column_policies->empty();
  // Set once the guarded text has passed a confirmation, so that later steps do not ask again
  // about the same text.
  bool confirmed = false;
  if (source && (by_column || !row_policies->empty())) {
    // Every statement of a restricted user, changed by a rewrite or not:
    // the database's own reading must agree with the strict reading, and
    // a view or a table of another name can show protected rows and
    // columns that no policy names.
    if (auto agreed = confirmOnSource(s, ctx, *source, text::TrimSpace(guarded), rules, user_id); !agreed) {
      // Row policies decide the wording: a user with both kinds of policy gets "row-level", one
      // with only grants or column policies gets "column-level".
      return Fail(NewError(std::string(row_policies->empty() ? "column" : "row") +
                           "-level security cannot be applied to this statement: " + ErrorText(agreed.error())));
    }
    confirmed = true;
  }
  // No grants and no column policies: no column restriction, and the row
  // policies still apply. (The cached column policies are already one per
  // column.)
  sqlReadOnce once;
  SQLPolicyReport done;
  // Copied before the rewrites receive `done`, so it tells of the source's confirmation only. The
  // parser confirmations below change just the local flag.
  done.confirmed = confirmed;
  if (by_column) {
    // The column rewrite replaces `statement`, and the row rewrite then starts from its output,
    // with `once` passed to both.
    VT_TRY(statement, columnsFor(s, statement, *allowed, *column_policies, rules, once, &done));
    // Reached without a source. A pass here also covers the row step, since both would confirm the
    // same guarded text.
    if (!confirmed) VT_CHECK(confirmFor(s, guarded, rules, "column-level"));
    confirmed = true;
  }
  VT_TRY(auto row_conditions, rowConditionsOf(s, ctx, user_id));
  VT_TRY(std::string out, rowsFor(statement, *row_conditions, rules, once, &done));
  // Compares with the input of the row step, not with the received text, so changes made by the
  // guard or the column step do not trigger a row-level confirmation.
  if (!confirmed && out != statement) VT_CHECK(confirmFor(s, guarded, rules, "row-level"));
  // Written only after every step has passed; on a refusal the caller's report keeps what it held.
  if (report) *report = std::move(done);
  s.logger.Info("RLS/CLS policy application completed.");
  return out;
}

Status statementOnSource(securityService& s, const ctx::Context& ctx, const std::string& sql,
                         const std::string& user_id, const db::Session& source) {
  const sqlDialectRules rules = source.GetDialect();
  VT_TRY(auto allowed, allowedColumnsOf(s, ctx, user_id));
  VT_TRY(auto column_policies, columnPoliciesOf(s, ctx, user_id));
  VT_TRY(auto row_policies, rowPoliciesOf(s, ctx, user_id));
  // An unrestricted user leaves before the guard, so success here does not mean that the statement
  // passed it.
  if (allowed->empty() && column_policies->empty() && row_policies->empty()) return {};
  VT_TRY(std::string guarded, guardFor(sql, rules));
  // Uses the same trimmed, guarded text and the same key as securityPolicies. A pass kept here can
  // thus serve a following applySecurityPolicies call for the same statement and source while the
  // access state and the cache's lifetime last.
  if (auto agreed = confirmOnSource(s, ctx, source, text::TrimSpace(guarded), rules, user_id); !agreed) {
    return Fail(NewError(std::string(row_policies->empty() ? "column" : "row") +
                         "-level security cannot be applied to this statement: " + ErrorText(agreed.error())));
  }
  return {};
}

}  // namespace

Status confirmStatementOnSource(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                const std::string& user_id, const db::Session& source) {
  return statementOnSource(s, ctx, sql, user_id, source);
}

// The service and context are unused: the verdict rests on the text and dialect alone, not on any
// user's access. std::nullopt selects the reading without a dialect.
Status validateSQL(securityService&, const ctx::Context&, const std::string& sql) { return validate(sql, std::nullopt); }
Status validateSQL(securityService&, const ctx::Context&, const std::string& sql, db::Dialect dialect) {
  return validate(sql, dialect);
}

// Without a dialect, confirmFor passes at once, so the rewrite goes out with no parser
// confirmation.
Result<std::string> applyRLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id) {
  return rls(s, ctx, sql, user_id, std::nullopt);
}
Result<std::string> applyRLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id, db::Dialect dialect) {
  return rls(s, ctx, sql, user_id, dialect);
}

Result<std::string> applyCLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id) {
  return cls(s, ctx, sql, user_id, std::nullopt);
}
Result<std::string> applyCLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id, db::Dialect dialect) {
  return cls(s, ctx, sql, user_id, dialect);
}

Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id) {
  return securityPolicies(s, ctx, sql, user_id, std::nullopt);
}
// Has a dialect but no source: for PostgreSQL the parser still confirms the reading, but no
// database is asked and the plain-table check does not run.
Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id, db::Dialect dialect) {
  return securityPolicies(s, ctx, sql, user_id, dialect);
}
Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id, const db::Session& source,
                                          SQLPolicyReport* report) {
  // The dialect is taken from the source itself, so the rules for reading the text and the
  // database that confirms it cannot differ.
  return securityPolicies(s, ctx, sql, user_id, source.GetDialect(), &source, report);
}

}  // namespace vantri::auth
