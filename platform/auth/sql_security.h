// The SQL operations of the security service: the guard, the row- and
// column-level rewrites and both in one call. securityService forwards its
// ValidateSQL, ApplyRLS, ApplyCLS and ApplySecurityPolicies here.
//
//   VT_CHECK(auth::validateSQL(svc, ctx, sql));
//   VT_TRY(auto safe, auth::applySecurityPolicies(svc, ctx, sql, user_id));
//
// The user's roles, column grants and policies are read once and kept in
// the service until the access state changes (repository::IdentityVersion:
// every write of users, roles, links, permissions and row policies through
// the platform repositories; column policy stores bump it themselves).
//
// With a dialect (the connector's: the database the statement runs on) the
// statement is read under that database's rules, masks take its form, and
// on PostgreSQL its own parser confirms the strict reading of every
// statement a rewrite relies on. Without one, the statement is read under
// the rules of every database at once and masks follow the configured
// platform database. The statement time limit is the caller's: connectors
// run a statement under the deadline of the context they are given.
#pragma once

#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/model/identity.h"

namespace vantri::auth {

class securityService;

// The guard's error only.
Status validateSQL(securityService& s, const ctx::Context& ctx, const std::string& sql);
// The row-level rewrite of the statement as received (no guard).
Result<std::string> applyRLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id);
// The column-level rewrite of the statement as received (no guard). A
// failure to read the grants is answered unchanged.
Result<std::string> applyCLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id);
// Guard, column-level and then row-level rewrite. A user with neither
// column grants nor column policies has no column restriction: the
// statement then gets its row-level rewrite only.
Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id);

Status validateSQL(securityService& s, const ctx::Context& ctx, const std::string& sql, db::Dialect dialect);
Result<std::string> applyRLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id, db::Dialect dialect);
Result<std::string> applyCLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id, db::Dialect dialect);
Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id, db::Dialect dialect);
// The same on the data source the statement will run on, under its
// dialect. While the user has row or column policies the statement must
// pass the strict reading, and every table it reads must be a plain table
// of the source (confirmPlainTables): a view, or any relation that shows a
// protected table's rows under another name, is refused.
//
// While the user has any row policy, column grant or column policy, every
// statement, changed by a rewrite or not, must pass the strict reading and
// the database's own reading of it (PostgreSQL's parser, SQLite's
// authorizer, MariaDB's plan) must agree. A pass of these confirmations is
// kept per source handle (db::Database::Identity; never for a transaction),
// text and access state for confirmationCache::kLifetime: a relation that
// changes kind meanwhile is seen at the latest then. `report`, when given,
// receives what was applied, policy by policy.
Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id, const db::Session& source,
                                          SQLPolicyReport* report = nullptr);

// What applySecurityPolicies on `source` asks of a statement before its
// rewrites, for callers that rewrite in their own order: while the user has
// any row policy, column grant or column policy, the statement must pass
// the guard and the strict reading, the source's own reading must agree,
// and it must read plain tables of the source only. Nothing is asked of a
// user without any. The refusal reads "row-level security cannot be
// applied to this statement: ..." ("column-level" without row policies).
Status confirmStatementOnSource(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                const std::string& user_id, const db::Session& source);

// The row policies of all the user's roles, in link order (a policy held
// through two roles twice). GENERIC_ERROR "Failed to retrieve user roles for
// RLS policies" when the user's links cannot be read; a role or policy that
// cannot be read is logged and skipped (and `complete`, when given, cleared).
Result<std::vector<model::RowLevelSecurityPolicy>> getUserRLSPolicies(securityService& s, const ctx::Context& ctx,
                                                                      const std::string& user_id,
                                                                      bool* complete = nullptr);
// The strictest column policy per column of all the user's roles, in no
// particular order; empty when the service has no column policy stores.
// `complete`, when given, is cleared when a policy could not be read.
Result<std::vector<model::ColumnLevelSecurityPolicy>> getUserCLSPolicies(securityService& s,
                                                                         const ctx::Context& ctx,
                                                                         const std::string& user_id,
                                                                         bool* complete = nullptr);
// "sqlite" when the configured database.type is sqlite in any case,
// otherwise "postgres".
std::string sqlDialect(const securityService& s);

}  // namespace vantri::auth
