/*
 * Runs one SQL statement on a named data source for a user and returns the rows with their
 * masking, policy and truncation facts as JSON. A statement passes through fixed stages:
 * parameters and identity, connection, access, validation, mask preparation, policy rewriting,
 * read-only execution, and masking of the rows; a failing stage ends the call. What one stage
 * learns is kept in locals (mask plan, policy report, read statistics) for the later ones. Two
 * enforcers supply the security stages; the one for query_data also tags its errors with the
 * failed step, which QueryDataFailure later looks for in the error chain.
 */
#include "products/ostrel/nlq/executor.h"

#include <cmath>
#include <cstdlib>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/datasource/connector_cache.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::nlq {

namespace {

// The values of ExecuteQuery's params, in order.
Result<db::Args> boundArgs(const Json& params) {
  // Anything but an array means no parameters; ExecuteQueryResult relies on this when it passes an
  // empty object.
  db::Args args;
  if (!params.is_array()) return args;
  args.reserve(params.size());
  for (const Json& v : params) {
    // Numbers kept as their exact digits are handled first, and as integers where possible, since
    // a double would lose large ones: 9007199254740993 would become 9007199254740992.
    if (json::IsExactNumber(v)) {
      const std::string_view digits = json::ExactNumberText(v);
      if (auto i = text::ParseInt(digits)) {
        args.emplace_back(*i);
        continue;
      }
      char* end = nullptr;
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      // The check after it refuses leftover characters and overflow: "1e999" parses to infinity
      // and is rejected.
      const std::string s(digits);
      const double d = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size() || !std::isfinite(d))
        return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 参数不是可绑定的数字: " + s));
      args.emplace_back(d);
    } else if (v.is_null()) {
      // A null still takes a place in the list, so the values after it keep their positions.
      args.emplace_back();
    } else if (v.is_boolean()) {
      args.emplace_back(v.get<bool>());
    } else if (v.is_number_integer()) {
      args.emplace_back(v.get<int64_t>());
    } else if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        args.emplace_back(static_cast<double>(v.get<uint64_t>()));
      else
        args.emplace_back(static_cast<int64_t>(v.get<uint64_t>()));
    } else if (v.is_number_float()) {
      args.emplace_back(v.get<double>());
    } else if (v.is_string()) {
      args.emplace_back(v.get<std::string>());
    } else {
      // Arrays and objects end up here; one such element fails the whole call before a connector
      // is fetched.
      return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 参数只能是空值、布尔值、数字或文本"));
    }
  }
  return args;
}

// The collaborators may be null, with different results: without a cache or an enforcer
// ExecuteQuery refuses to run, without a masker it skips both masking steps.
class queryExecutorServiceImpl final : public QueryExecutorService {
 public:
  queryExecutorServiceImpl(std::shared_ptr<datasource::ConnectorCacheService> cache,
                           std::shared_ptr<SecurityEnforcer> security, std::shared_ptr<ResultMasker> masker,
                           log::Logger logger, ExecutorOptions options)
      : connectorCache_(std::move(cache)),
        security_(std::move(security)),
        masker_(std::move(masker)),
        logger_(logger),
        options_(options) {}

  // The unnamed int is ignored. A rowLimit of zero or less is passed on as keep_rows 0 and never
  // reports the result as truncated.
  Result<Json> ExecuteQuery(const ctx::Context& c, const std::string& sql_in, const std::string& dataSourceName,
                            const std::string& userID, int, int rowLimit, const Json& params) override {
    if (text::TrimSpace(sql_in).empty()) return Fail(ierr::New(ierr::ErrSQLExecution, "SQL query is empty"));
    VT_TRY(const db::Args args, boundArgs(params));
    // No statement runs without an identity: the policies are the user's.
    // "anonymous" is what a request without one reads as.
    if (text::TrimSpace(userID).empty() || userID == "anonymous")
      return Fail(ierr::New(ierr::ErrAuthorization, "SQL 执行缺少用户身份（user_id），拒绝执行"));
    if (!connectorCache_) return Fail(ierr::New(ierr::ErrDataSourceNotFound, "connector cache not configured"));
    auto conn = connectorCache_->GetConnector(c, dataSourceName);
    if (!conn) {
      logger_.Error(c, "Failed to get connector for query execution",
                    {{"error", ErrorText(conn.error())}, {"data_source", dataSourceName}});
      return Fail(conn.error());
    }
    // The session opened here is also the one on which the mask preparation and the policies work.
    auto source = (*conn)->Connect(c);
    if (!source) {
      logger_.Error(c, "Failed to connect for query execution",
                    {{"error", ErrorText(source.error())}, {"data_source", dataSourceName}});
      return Fail(source.error());
    }
    const db::Dialect dialect = connector::DatabaseDialect(**conn);
    // The connector's transformation comes before the security steps, so that they judge its
    // output and not the caller's text. Trailing semicolons and blanks are then dropped: "SELECT 1
    // ;\n" becomes "SELECT 1".
    std::string sql = (*conn)->TransformSQL(sql_in);
    while (!sql.empty() && std::string_view("; \t\r\n").find(sql.back()) != std::string_view::npos) sql.pop_back();
    // A missing enforcer means refusal, not a run without checks. NewQueryDataEnforcer returns
    // null when it has no service, and its executor then stops here.
    if (!security_) return Fail(ierr::New(ierr::ErrSecurityService, "SQL 安全校验不可用，拒绝执行"));
    if (auto access = security_->CheckAccess(c, userID); !access) {
      logger_.Warn(c, "无角色用户查询数据源被拒绝", {{"user_id", userID}, {"data_source", dataSourceName}});
      return Fail(access.error());
    }
    // The enforcer's error is passed along as the cause; QueryDataFailure needs it there to find
    // the step.
    if (auto v = security_->ValidateSQL(c, sql, dialect); !v) {
      logger_.Warn(c, "SQL 安全校验未通过，拒绝执行", {{"error", ErrorText(v.error())}});
      return Fail(ierr::New(ierr::ErrSecurityService,
                            std::string(kReadOnlyRefusal) + ErrorText(v.error()), v.error()));
    }
    // Masking is prepared on the statement as written: a sensitive column
    // may show only through its mask.
    MaskPlan plan;
    // With no masker the policies below still read plan.sql, so it starts out as the plain
    // statement.
    plan.sql = sql;
    if (masker_) {
      auto p = masker_->Prepare(c, sql, dialect, *source);
      if (!p) {
        // An error with the security code is a refusal of this statement and goes back unchanged.
        // Other errors mean that the definitions could not be read, and are wrapped with that
        // message.
        if (auto q = ierr::AsQuendel(p.error()); q && q->Code == ierr::ErrSecurityService->Code) {
          logger_.Warn(c, "涉及敏感列的 SQL 被拒绝", {{"error", ErrorText(p.error())}, {"sql", sql}});
          return Fail(p.error());
        }
        // Without the definitions no row can be known safe: nothing goes out.
        logger_.Error(c, "读取敏感列定义失败，拒绝返回未脱敏结果", {{"error", ErrorText(p.error())}});
        return Fail(ierr::New(ierr::ErrSecurityService,
                              "读取敏感列定义失败，拒绝返回未脱敏结果: " + ErrorText(p.error()), p.error()));
      }
      plan = std::move(*p);
    }
    // Both rewrites on the data source itself: it confirms the reading of
    // every statement of a restricted user and refuses views.
    auth::SQLPolicyReport report;
    // The input is plan.sql, which Prepare may have replaced, and not sql. The report is filled in
    // here and read again when the output is built.
    auto secured = security_->ApplySecurityPolicies(c, plan.sql, userID, *source, report);
    if (!secured) {
      const std::string why = ErrorText(secured.error());
      // The start of the error text decides between the RLS and CLS wording in both the log and
      // the message. stepError returns its cause's text unchanged, so the test also works for the
      // query_data enforcer.
      const bool rows = why.starts_with("row-level");
      logger_.Error(c, rows ? "RLS 注入失败，拒绝执行该 SQL" : "CLS 注入失败，拒绝执行该 SQL", {{"error", why}, {"sql", plan.sql}});
      return Fail(ierr::New(ierr::ErrSecurityService,
                            std::string(rows ? "RLS" : "CLS") + " 注入失败，拒绝执行该 SQL（不静默放行）: " + why,
                            secured.error()));
    }
    // From here on sql is the secured text; running an earlier form would bypass the policies.
    sql = std::move(*secured);
    logger_.Info(c, "Executing SQL", {{"data_source", dataSourceName}, {"sql", sql}});
    // Rows past the limit or the byte budget are counted, never held: a
    // huge result cannot fill the memory before the time limit ends it.
    const ctx::Context run = c.WithTimeout(options_.statement_timeout);
    // Filled during the read: the total also counts rows that were not kept, and two flags tell
    // whether rows or cells were cut for size.
    connector::ReadStats stats;
    auto res = connector::ExecuteReadOnlySQL(**conn, run, sql,
                                             {.keep_rows = rowLimit > 0 ? static_cast<size_t>(rowLimit) : 0,
                                              .max_bytes = options_.max_result_bytes,
                                              .max_cell_bytes = options_.max_cell_bytes},
                                             &stats, args);
    if (!res) {
      // The database's text stays in the log (and the cause, for the
      // repair of the statement): it may quote values the caller may not see.
      logger_.Error(c, "Failed to execute SQL", {{"error", ErrorText(res.error())}, {"sql", sql}});
      // A statement that ran out of time is no fault to repair.
      if (run.Done() && !c.Done())
        return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 执行超时，已取消", ctx::ErrDeadlineExceeded()));
      // run is derived from c, so cancelling the caller's context ends both. That is why the
      // timeout test above also asks that c is still live; here the caller itself has stopped, and
      // its own error becomes the cause.
      if (c.Done()) return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 执行已取消", c.Err()));
      // A database's message may quote a value of the column it failed on.
      if (plan.touches)
        return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 执行失败（查询涉及敏感列，数据库错误详情仅记录在日志中）"));
      // An error that already carries a code keeps it; others get the general execution code. The
      // cause is attached here, unlike in the branch above, where unwrapping the error would
      // reveal the database's text.
      auto q = ierr::AsQuendel(res.error());
      return Fail(ierr::New(q ? q : ierr::ErrSQLExecution, "failed to execute SQL query", res.error()));
    }
    const int64_t total = stats.total_rows;
    // Missing rows become an empty list, so "rows" in the output is an array even for an empty
    // result.
    std::vector<std::vector<Json>> rows = res->Rows ? std::move(*res->Rows) : std::vector<std::vector<Json>>{};
    // Only the row limit counts here: limit 100 with 250 rows is truncated. With 80 rows of which
    // the byte budget kept 40, this stays false and size_truncated tells of the loss.
    const bool truncated = rowLimit > 0 && rowLimit < total;
    MaskOutcome mask;
    if (masker_) {
      // Must run before the rows are turned into JSON below. It needs the plan made from the
      // statement before the policy rewrite, together with the result's own and origin column
      // names. If it fails, the fetched rows are dropped.
      auto m = masker_->MaskRows(c, plan, res->Columns, res->OriginColumns, rows);
      if (!m) {
        logger_.Error(c, "读取敏感列定义失败，拒绝返回未脱敏结果", {{"error", ErrorText(m.error())}});
        return Fail(ierr::New(ierr::ErrSecurityService,
                              "读取敏感列定义失败，拒绝返回未脱敏结果: " + ErrorText(m.error()), m.error()));
      }
      mask = *m;
      if (mask.masked)
        logger_.Info(c, "查询结果已应用列级脱敏",
                     {{"masked_records", mask.masked_records}, {"data_source", dataSourceName}});
    }
    const int64_t returned = static_cast<int64_t>(rows.size());
    Json out = Json::object();
    out["columns"] = res->Columns;
    Json jrows = Json::array();
    // The cells are moved out, so rows must not be read after this loop.
    for (auto& r : rows) jrows.push_back(Json(std::move(r)));
    out["rows"] = std::move(jrows);
    out["data_masked"] = mask.masked;
    out["masked_records"] = mask.masked_records;
    out["rls_injected"] = report.RowsFiltered();
    out["cls_injected"] = report.ColumnsChanged();
    out["truncated"] = truncated;
    // The requested limit is written even when nothing was cut, so a reader has to look at
    // "truncated" first.
    out["truncated_to"] = rowLimit;
    out["total_rows"] = total;
    out["returned_rows"] = returned;
    out["size_truncated"] = stats.rows_cut_by_size || stats.cells_cut;
    Json applied = Json::array();
    for (const auto& p : report.applied)
      applied.push_back(Json{{"level", p.level}, {"id", p.id}, {"name", p.name}, {"target", p.target}, {"action", p.action}});
    out["policies_applied"] = std::move(applied);
    return out;
  }

  // Goes through ExecuteQuery, so the same checks, policies and masking apply, then converts the
  // JSON back into the typed result. Only columns and rows survive; the truncation and masking
  // facts are dropped.
  Result<domain::QueryResult> ExecuteQueryResult(const ctx::Context& c, const std::string& sql,
                                                 const std::string& dataSourceName, const std::string& userID,
                                                 int rowLimit) override {
    VT_TRY(auto res, ExecuteQuery(c, sql, dataSourceName, userID, 0, rowLimit, Json::object()));
    domain::QueryResult out;
    for (const auto& col : res["columns"]) out.Columns.push_back(col.get<std::string>());
    std::vector<std::vector<Json>> rows;
    for (const auto& r : res["rows"]) rows.emplace_back(r.begin(), r.end());
    // With no rows the field stays unset, while the column names are still filled in.
    if (!rows.empty()) out.Rows = std::move(rows);
    return out;
  }

 private:
  std::shared_ptr<datasource::ConnectorCacheService> connectorCache_;
  std::shared_ptr<SecurityEnforcer> security_;
  std::shared_ptr<ResultMasker> masker_;
  log::Logger logger_;
  ExecutorOptions options_;
};

// Decides access from the stored user's roles and hands validation and rewriting to the security
// service unchanged.
class nlqSecurityEnforcer final : public SecurityEnforcer {
 public:
  nlqSecurityEnforcer(std::shared_ptr<auth::SecurityService> svc, std::shared_ptr<auth::UserStateCache> users,
                      log::Logger logger)
      : svc_(std::move(svc)), users_(std::move(users)), logger_(logger) {}
  Status CheckAccess(const ctx::Context& c, const std::string& user_id) override {
    // A made-up id ("eval", a channel's name) is no stored user and holds nothing.
    if (!users_) return Fail(ierr::New(ierr::ErrAuthorization, std::string(kNoDataSourceGrant)));
    // A failed lookup returns its own error, so it is not mistaken for a missing grant.
    VT_TRY(auto state, users_->Get(c, user_id));
    // An unknown user and a stored user with an empty role list get the same refusal.
    if (!state || state->User.Roles.empty())
      return Fail(ierr::New(ierr::ErrAuthorization, std::string(kNoDataSourceGrant)));
    return {};
  }
  Result<std::string> ApplySecurityPolicies(const ctx::Context& c, const std::string& sql, const std::string& user_id,
                                            const db::Session& source, auth::SQLPolicyReport& report) override {
    return svc_->ApplySecurityPolicies(c, sql, user_id, source, &report);
  }
  Status ValidateSQL(const ctx::Context& c, const std::string& sql, db::Dialect d) override {
    return svc_->ValidateSQL(c, sql, d);
  }

 private:
  std::shared_ptr<auth::SecurityService> svc_;
  std::shared_ptr<auth::UserStateCache> users_;
  log::Logger logger_;
};

// An error of one security step, kept through the executor's own wrapping
// so that query_data can name the step.
class stepError final : public ErrorNode {
 public:
  enum Step { validate, policies };
  stepError(Step step, vantri::Error cause) : step(step), cause_(std::move(cause)) {}
  // Adds nothing to the cause's text, because ExecuteQuery tests how that text begins.
  std::string Error() const override { return ErrorText(cause_); }
  // Lets a search of the error chain go on past this node to the service's own error.
  const vantri::Error& Unwrap() const override { return cause_; }
  Step step;

 private:
  vantri::Error cause_;
};

// Uses the service directly so that it can tag failures as stepError, and leaves the role check to
// the platform enforcer. A refused role carries no step, so QueryDataFailure gives it the general
// prefix.
class queryDataEnforcer final : public SecurityEnforcer {
 public:
  queryDataEnforcer(std::shared_ptr<auth::SecurityService> svc, std::shared_ptr<SecurityEnforcer> platform)
      : svc_(std::move(svc)), platform_(std::move(platform)) {}
  Status CheckAccess(const ctx::Context& c, const std::string& user_id) override {
    return platform_->CheckAccess(c, user_id);
  }
  Status ValidateSQL(const ctx::Context& c, const std::string& sql, db::Dialect dialect) override {
    if (auto ok = svc_->ValidateSQL(c, sql, dialect); !ok)
      return Fail(std::make_shared<stepError>(stepError::validate, ok.error()));
    return {};
  }
  Result<std::string> ApplySecurityPolicies(const ctx::Context& c, const std::string& sql, const std::string& user_id,
                                            const db::Session& source, auth::SQLPolicyReport& report) override {
    auto secured = svc_->ApplySecurityPolicies(c, sql, user_id, source, &report);
    // No column grants at all: the row policies alone. Only the service's
    // own answer counts; a refusal can quote the statement.
    if (!secured && ErrorText(secured.error()) == auth::kNoAllowedColumns) {
      // This result replaces the first one, success or failure. If the row policies fail too,
      // their error is tagged and returned, not the missing column grant.
      secured = svc_->ApplyRLS(c, sql, user_id, source.GetDialect());
    }
    if (!secured) return Fail(std::make_shared<stepError>(stepError::policies, secured.error()));
    return secured;
  }

 private:
  std::shared_ptr<auth::SecurityService> svc_;
  std::shared_ptr<SecurityEnforcer> platform_;
};

}  // namespace

std::shared_ptr<SecurityEnforcer> NewQueryDataEnforcer(std::shared_ptr<auth::SecurityService> svc,
                                                       std::shared_ptr<SecurityEnforcer> platform) {
  // The null is passed on to the executor, which then refuses statements for lack of an enforcer.
  if (!svc) return nullptr;
  return std::make_shared<queryDataEnforcer>(std::move(svc), std::move(platform));
}

std::shared_ptr<QueryExecutorService> NewQueryDataExecutor(std::shared_ptr<datasource::ConnectorCacheService> cache,
                                                           std::shared_ptr<auth::SecurityService> svc,
                                                           std::shared_ptr<auth::UserStateCache> users,
                                                           std::shared_ptr<ResultMasker> masker, log::Logger logger,
                                                           ExecutorOptions options) {
  // svc is copied here because the next statement still needs it. If it is null, the platform
  // enforcer built here is simply discarded, as NewQueryDataEnforcer then returns null.
  auto platform = NewPlatformSecurityEnforcer(svc, std::move(users), logger);
  return NewQueryExecutor(std::move(cache), NewQueryDataEnforcer(std::move(svc), std::move(platform)),
                          std::move(masker), logger, options);
}

// Looks for a stepError anywhere in the chain and wraps that node instead of err, so the
// executor's wording around it is left out and the message holds the step's prefix and the
// service's text. Without a step, the whole error gets the general prefix.
Error QueryDataFailure(const Error& err) {
  if (auto step = As<stepError>(err))
    return Wrap(step->step == stepError::validate ? "SQL 校验未通过: " : "RLS/CLS 安全策略应用失败，拒绝执行: ",
                std::static_pointer_cast<const ErrorNode>(step));
  return Wrap("SQL 执行失败: ", err);
}

std::shared_ptr<QueryExecutorService> NewQueryExecutor(std::shared_ptr<datasource::ConnectorCacheService> cache,
                                                       std::shared_ptr<SecurityEnforcer> security,
                                                       std::shared_ptr<ResultMasker> masker, log::Logger logger,
                                                       ExecutorOptions options) {
  return std::make_shared<queryExecutorServiceImpl>(std::move(cache), std::move(security), std::move(masker), logger,
                                                    options);
}

std::shared_ptr<SecurityEnforcer> NewPlatformSecurityEnforcer(std::shared_ptr<auth::SecurityService> svc,
                                                              std::shared_ptr<auth::UserStateCache> users,
                                                              log::Logger logger) {
  return std::make_shared<nlqSecurityEnforcer>(std::move(svc), std::move(users), logger);
}

// Works on an already resolved caller, without a user lookup. An admin passes even with no state
// or roles; others need at least one role, and a null caller is refused.
Status RequireRole(const auth::Caller* caller) {
  if (caller && (caller->Admin || (caller->State && !caller->State->User.Roles.empty()))) return {};
  return Fail(ierr::New(ierr::ErrAuthorization, std::string(kNoDataSourceGrant)));
}

}  // namespace vantri::ostrel::nlq
