#include "products/ostrel/nlq/executor.h"

#include "platform/auth/security_service.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/connector/connector.h"
#include "platform/datasource/connector_cache.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::nlq {

namespace {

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

  Result<Json> ExecuteQuery(const ctx::Context& c, const std::string& sql_in, const std::string& dataSourceName,
                            const std::string& userID, int, int rowLimit, const Json&) override {
    if (text::TrimSpace(sql_in).empty()) return Fail(ierr::New(ierr::ErrSQLExecution, "SQL query is empty"));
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
    auto h = (*conn)->Connect(c);
    if (!h) {
      logger_.Error(c, "Failed to connect for query execution",
                    {{"error", ErrorText(h.error())}, {"data_source", dataSourceName}});
      return Fail(h.error());
    }
    const db::Dialect dialect = connector::DatabaseDialect(**conn);
    std::string sql = (*conn)->TransformSQL(sql_in);
    while (!sql.empty() && std::string_view("; \t\r\n").find(sql.back()) != std::string_view::npos) sql.pop_back();
    if (!security_) return Fail(ierr::New(ierr::ErrSecurityService, "SQL 安全校验不可用，拒绝执行"));
    if (auto v = security_->ValidateSQL(c, sql, dialect); !v) {
      logger_.Warn(c, "SQL 安全校验未通过，拒绝执行", {{"error", ErrorText(v.error())}});
      return Fail(ierr::New(ierr::ErrSecurityService,
                            "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: " + ErrorText(v.error()), v.error()));
    }
    // Masking is prepared on the statement as written: a sensitive column
    // may show only through its mask.
    MaskPlan plan;
    plan.sql = sql;
    if (masker_) {
      auto p = masker_->Prepare(c, sql, dialect, *h);
      if (!p) {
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
    auto rls = security_->ApplyRLS(c, plan.sql, userID, dialect);
    if (!rls) {
      logger_.Error(c, "RLS 注入失败，拒绝执行该 SQL", {{"error", ErrorText(rls.error())}, {"sql", plan.sql}});
      return Fail(ierr::New(ierr::ErrSecurityService,
                            "RLS 注入失败，拒绝执行该 SQL（不静默放行）: " + ErrorText(rls.error()), rls.error()));
    }
    auto cls = security_->ApplyCLS(c, *rls, userID, dialect);
    if (!cls) {
      logger_.Error(c, "CLS 注入失败，拒绝执行该 SQL", {{"error", ErrorText(cls.error())}, {"sql", *rls}});
      return Fail(ierr::New(ierr::ErrSecurityService,
                            "CLS 注入失败，拒绝执行该 SQL（不静默放行）: " + ErrorText(cls.error()), cls.error()));
    }
    sql = std::move(*cls);
    logger_.Info(c, "Executing SQL", {{"data_source", dataSourceName}, {"sql", sql}});
    // Rows past the limit or the byte budget are counted, never held: a
    // huge result cannot fill the memory before the time limit ends it.
    const ctx::Context run = c.WithTimeout(options_.statement_timeout);
    connector::ReadStats stats;
    auto res = connector::ExecuteReadOnlySQL(**conn, run, sql,
                                             {.keep_rows = rowLimit > 0 ? static_cast<size_t>(rowLimit) : 0,
                                              .max_bytes = options_.max_result_bytes,
                                              .max_cell_bytes = options_.max_cell_bytes},
                                             &stats);
    if (!res) {
      logger_.Error(c, "Failed to execute SQL", {{"error", ErrorText(res.error())}, {"sql", sql}});
      // A statement that ran out of time is no fault to repair.
      if (run.Done() && !c.Done())
        return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 执行超时，已取消", ctx::ErrDeadlineExceeded()));
      if (c.Done()) return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 执行已取消", c.Err()));
      // A database's message may quote a value of the column it failed on.
      if (plan.touches)
        return Fail(ierr::New(ierr::ErrSQLExecution, "SQL 执行失败（查询涉及敏感列，数据库错误详情仅记录在日志中）"));
      return Fail(res.error());
    }
    const int64_t total = stats.total_rows;
    std::vector<std::vector<Json>> rows = res->Rows ? std::move(*res->Rows) : std::vector<std::vector<Json>>{};
    const bool truncated = rowLimit > 0 && rowLimit < total;
    MaskOutcome mask;
    if (masker_) {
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
    for (auto& r : rows) jrows.push_back(Json(std::move(r)));
    out["rows"] = std::move(jrows);
    out["data_masked"] = mask.masked;
    out["masked_records"] = mask.masked_records;
    out["rls_injected"] = true;
    out["cls_injected"] = true;
    out["truncated"] = truncated;
    out["truncated_to"] = rowLimit;
    out["total_rows"] = total;
    out["returned_rows"] = returned;
    out["size_truncated"] = stats.rows_cut_by_size || stats.cells_cut;
    return out;
  }

  Result<domain::QueryResult> ExecuteQueryResult(const ctx::Context& c, const std::string& sql,
                                                 const std::string& dataSourceName, const std::string& userID,
                                                 int rowLimit) override {
    VT_TRY(auto res, ExecuteQuery(c, sql, dataSourceName, userID, 0, rowLimit, Json::object()));
    domain::QueryResult out;
    for (const auto& col : res["columns"]) out.Columns.push_back(col.get<std::string>());
    std::vector<std::vector<Json>> rows;
    for (const auto& r : res["rows"]) rows.emplace_back(r.begin(), r.end());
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

class nlqSecurityEnforcer final : public SecurityEnforcer {
 public:
  nlqSecurityEnforcer(std::shared_ptr<auth::SecurityService> svc, log::Logger logger)
      : svc_(std::move(svc)), logger_(logger) {}
  Result<std::string> ApplyCLS(const ctx::Context& c, const std::string& sql, const std::string& user_id,
                               db::Dialect d) override {
    auto out = svc_->ApplyCLS(c, sql, user_id, d);
    // That answer exactly: a refusal may quote the statement, which may
    // hold the same words.
    if (!out && ErrorText(out.error()) == auth::kNoAllowedColumns) {
      logger_.Warn(c, "CLS 注入跳过：用户未配置列级权限（allowed_columns 为空），按无列级限制放行",
                   {{"user_id", user_id}});
      return sql;
    }
    return out;
  }
  Result<std::string> ApplyRLS(const ctx::Context& c, const std::string& sql, const std::string& user_id,
                               db::Dialect d) override {
    return svc_->ApplyRLS(c, sql, user_id, d);
  }
  Status ValidateSQL(const ctx::Context& c, const std::string& sql, db::Dialect d) override {
    return svc_->ValidateSQL(c, sql, d);
  }

 private:
  std::shared_ptr<auth::SecurityService> svc_;
  log::Logger logger_;
};

}  // namespace

std::shared_ptr<QueryExecutorService> NewQueryExecutor(std::shared_ptr<datasource::ConnectorCacheService> cache,
                                                       std::shared_ptr<SecurityEnforcer> security,
                                                       std::shared_ptr<ResultMasker> masker, log::Logger logger,
                                                       ExecutorOptions options) {
  return std::make_shared<queryExecutorServiceImpl>(std::move(cache), std::move(security), std::move(masker), logger,
                                                    options);
}

std::shared_ptr<SecurityEnforcer> NewPlatformSecurityEnforcer(std::shared_ptr<auth::SecurityService> svc,
                                                              log::Logger logger) {
  return std::make_shared<nlqSecurityEnforcer>(std::move(svc), logger);
}

}  // namespace vantri::ostrel::nlq
