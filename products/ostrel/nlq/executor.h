// The secured query executor: the last gate between a statement the AI
// product produced and a registered business database. For one statement
// and one data-source name it refuses anything but a read-only query,
// rewrites the statement with the asking user's row- and then column-level
// policies, runs it in a read-only transaction under a time limit, cuts the
// rows to the limit and masks registered sensitive columns.
//
//   auto exec = NewQueryExecutor(cache, enforcer, masker, logger);
//   VT_TRY(auto res, exec->ExecuteQuery(c, sql, "warehouse", user_id, 0, 100, {}));
//   res["rows"], res["rls_injected"], res["truncated"] ...
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/auth/user_state.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_retrieval.h"

namespace vantri::datasource {
class ConnectorCacheService;
}
namespace vantri::auth {
class SecurityService;
class UserStateCache;
struct SQLPolicyReport;
}

namespace vantri::ostrel::nlq {

// The executor's port to the platform security service; `dialect` is that
// of the database the statement runs on.
class SecurityEnforcer {
 public:
  virtual ~SecurityEnforcer() = default;
  // Whether the user may query data sources at all: only a stored user
  // holding a role may. AUTHZ_ERROR (403) naming the missing grant otherwise.
  virtual Status CheckAccess(const ctx::Context& c, const std::string& user_id) = 0;
  // The user's row and column policies applied to the statement on the
  // data source it runs on (`source`), which confirms its reading; what
  // was applied goes to `report`.
  virtual Result<std::string> ApplySecurityPolicies(const ctx::Context& c, const std::string& sql,
                                                    const std::string& user_id, const db::Session& source,
                                                    auth::SQLPolicyReport& report) = 0;
  virtual Status ValidateSQL(const ctx::Context& c, const std::string& sql, db::Dialect dialect) = 0;
};

// Masking of the registered sensitive columns: the statement is prepared
// before it runs, the rows are masked (in place) after; plugged in by the
// server when the product's masking service exists.
struct MaskOutcome {
  bool masked = false;
  int64_t masked_records = 0;
};
struct MaskPlan {
  std::string sql;        // the statement to run in place of the one given
  bool touches = false;   // it may read a sensitive column
  int masked_items = 0;   // select items the statement already masks
  std::vector<model::SensitiveColumn> records;  // the definitions it was prepared under
  std::vector<std::string> item_methods;        // per select item, the method of a bare sensitive column
};
class ResultMasker {
 public:
  virtual ~ResultMasker() = default;
  // A SECURITY_SERVICE_ERROR refuses the statement; any other error means
  // the definitions could not be read.
  // `source` is the data source the statement runs on.
  virtual Result<MaskPlan> Prepare(const ctx::Context& c, const std::string& sql, db::Dialect dialect,
                                   const db::Session& source) = 0;
  // origins: the table column each result column comes from, as the
  // driver reports it (same positions; empty where unknown).
  virtual Result<MaskOutcome> MaskRows(const ctx::Context& c, const MaskPlan& plan,
                                       const std::vector<std::string>& columns,
                                       const std::vector<std::string>& origins,
                                       std::vector<std::vector<Json>>& rows) = 0;
};

class QueryExecutorService {
 public:
  virtual ~QueryExecutorService() = default;
  // {"columns","rows","data_masked","masked_records","rls_injected",
  // "cls_injected","truncated","truncated_to","total_rows","returned_rows",
  // "size_truncated","policies_applied"}: rls_injected when a row condition
  // was added, cls_injected when the select list was changed,
  // size_truncated when rows or cells were cut to the byte budget, and each
  // policy applied as {"level","id","name","target","action"}.
  // params: a list of values bound in order to the `?` placeholders of the
  // statement (null, booleans, numbers and texts; anything else is refused),
  // which every check and rewrite sees as placeholders; empty or not a list:
  // none, and a `?` is sent as it stands. timeout is not used.
  virtual Result<Json> ExecuteQuery(const ctx::Context& c, const std::string& sql, const std::string& dataSourceName,
                                    const std::string& userID, int timeout, int rowLimit, const Json& params) = 0;
  // columns and rows of ExecuteQuery for the caller `userID`.
  virtual Result<domain::QueryResult> ExecuteQueryResult(const ctx::Context& c, const std::string& sql,
                                                         const std::string& dataSourceName, const std::string& userID,
                                                         int rowLimit) = 0;
};

struct ExecutorOptions {
  // Reads longer than this are cancelled (and sooner when the caller's
  // deadline comes first).
  std::chrono::milliseconds statement_timeout{std::chrono::seconds(30)};
  // The text of a whole result and of one cell.
  size_t max_result_bytes = 16u << 20;
  size_t max_cell_bytes = 1u << 20;
};

std::shared_ptr<QueryExecutorService> NewQueryExecutor(std::shared_ptr<datasource::ConnectorCacheService> cache,
                                                       std::shared_ptr<SecurityEnforcer> security,
                                                       std::shared_ptr<ResultMasker> masker, log::Logger logger,
                                                       ExecutorOptions options = {});

// The platform security service as the executor's enforcer: a user
// without any column permissions is not restricted by column. `users`
// tells stored users and their roles; without it nobody has access.
std::shared_ptr<SecurityEnforcer> NewPlatformSecurityEnforcer(std::shared_ptr<auth::SecurityService> svc,
                                                              std::shared_ptr<auth::UserStateCache> users,
                                                              log::Logger logger);

// query_data's policies (the tool's and the workflow node's): the check and
// the rewrites of the security service on the data source's session, where
// a user without any column grants gets the row policies alone (ApplyRLS);
// access as `platform` decides. Null without a security service.
std::shared_ptr<SecurityEnforcer> NewQueryDataEnforcer(std::shared_ptr<auth::SecurityService> svc,
                                                       std::shared_ptr<SecurityEnforcer> platform);
// An executor under that enforcer, over the platform's access check.
std::shared_ptr<QueryExecutorService> NewQueryDataExecutor(std::shared_ptr<datasource::ConnectorCacheService> cache,
                                                           std::shared_ptr<auth::SecurityService> svc,
                                                           std::shared_ptr<auth::UserStateCache> users,
                                                           std::shared_ptr<ResultMasker> masker, log::Logger logger,
                                                           ExecutorOptions options = {});
// A failure of ExecuteQuery under that enforcer as query_data words it:
// "SQL 校验未通过: ", "RLS/CLS 安全策略应用失败，拒绝执行: " or "SQL 执行失败: "
// before the cause, which stays attached.
Error QueryDataFailure(const Error& err);

// The read-only check's refusal, followed by the guard's reason.
inline constexpr std::string_view kReadOnlyRefusal = "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: ";

// The refusal of a caller without any role.
inline constexpr std::string_view kNoDataSourceGrant =
    "该账户未被授予任何角色，无权查询数据源：需要管理员为其分配角色（或为新账户设置默认角色）";
// Null for an administrator or a stored user who holds a role; else the
// refusal above (AUTHZ_ERROR), for every way in to a question.
Status RequireRole(const auth::Caller* caller);

}  // namespace vantri::ostrel::nlq
