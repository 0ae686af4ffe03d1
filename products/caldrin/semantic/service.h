// The semantic query service: object queries, grouped queries and aggregate
// questions over one object type translated to SQL, with the object read
// check, property permissions and row- and column-level security of the
// caller; runs them on the object's data source and lays pending edits over
// the rows. One service is built at start-up and shared by all requests.
//
//   SemanticQueryService svc(loader, security);
//   svc.WithRunnerProvider(provider).WithEditReader(edits);
//   VT_TRY(QueryResult r, svc.Execute(ctx, req, data_source_id, Caller{user_id, is_admin}));
//
// The user a query runs for is always the Caller argument, taken from the
// authenticated request: a "user_id" in the request's params is ignored.
// Caller::Scheduler() is the internal scheduler path, which is not reachable
// over HTTP and runs without row and column security; any other caller
// without a user is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/auth/security_service.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/semantic/filter.h"
#include "products/caldrin/semantic/mapper.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/semantic/runner.h"

namespace vantri::caldrin::semantic {

// Context keys: the user a query runs for (text, empty for internal runs)
// and a flag that skips the object read check.
inline constexpr std::string_view CtxUserIDKey = "semantic_user_id";
inline constexpr std::string_view CtxSkipObjectAuthKey = "semantic_skip_object_auth";
// Whether the caller is an administrator (bool), for the collaborators.
inline constexpr std::string_view CtxIsAdminKey = "semantic_is_admin";

// The authenticated caller. A caller without a user is refused
// (AUTH_ERROR 401) unless it is the explicit internal scheduler context,
// which runs without row and column security.
struct Caller {
  std::string UserID;
  bool IsAdmin = false;
  bool Internal = false;
  static Caller Scheduler() { return Caller{"", false, true}; }
};

// Row- and column-level rewriting of a statement for one user. The dialect
// is that of the database the statement runs on.
class SecurityEnforcer {
 public:
  virtual ~SecurityEnforcer() = default;
  virtual Result<std::string> ApplyCLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
  virtual Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
};

class PropertyPermissionEnforcer {
 public:
  virtual ~PropertyPermissionEnforcer() = default;
  virtual Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context& ctx,
                                                                        const std::string& user_id,
                                                                        const std::string& object_name,
                                                                        const std::string& property_name,
                                                                        bool is_policy_property) = 0;
};

// The platform's security service as enforcer of both kinds.
class PlatformSecurity final : public SecurityEnforcer, public PropertyPermissionEnforcer {
 public:
  explicit PlatformSecurity(std::shared_ptr<auth::SecurityService> s) : s_(std::move(s)) {}
  Result<std::string> ApplyCLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override {
    return s_->ApplyCLS(ctx, sql, user_id, dialect);
  }
  Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override {
    return s_->ApplyRLS(ctx, sql, user_id, dialect);
  }
  Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context& ctx, const std::string& user_id,
                                                                const std::string& object_name,
                                                                const std::string& property_name,
                                                                bool is_policy_property) override {
    return s_->PropertyPermissionLevel(ctx, user_id, object_name, property_name, is_policy_property);
  }

 private:
  std::shared_ptr<auth::SecurityService> s_;
};

// Property names of an object type hidden from a user by markings.
class MarkingColumnChecker {
 public:
  virtual ~MarkingColumnChecker() = default;
  virtual Result<std::vector<std::string>> ColumnsHiddenByMarking(const ctx::Context& ctx, const std::string& user_id,
                                                                  uint64_t object_type_id) = 0;
};

// Whether the user may read objects of the type.
using AuthorizeObjectFunc = std::function<Result<bool>(const ctx::Context& ctx, uint64_t object_type_id)>;

struct QueryMeta {
  std::string ObjectName;
  std::string BaseTable;
  std::vector<std::string> Fields;
  std::vector<LinkInfo> Joins;
  std::string SecurityNote;
  bool RLSInjected = false;
  bool CLSInjected = false;
};
Json ToJson(const QueryMeta& m);

// A statement ready to run: "?" placeholders bound to Args in text order.
struct Translation {
  std::string SQL;
  QueryArgs Args;
  QueryMeta Meta;
  // Fields whose cells are not the data's own for the caller: hidden, or
  // changed by the column rewrite. No edit is laid over them.
  std::vector<std::string> Hidden;
};

// One step along a link of the current object type.
struct TraverseQuery {
  std::string Link;
  std::vector<Filter> ThenFilters;
  std::vector<std::string> Select;
  std::vector<TraverseQuery> Traverse;
};

// An object query: properties of objects of one type, filtered, ordered
// and paged. Params carries no identity: the Caller argument decides.
struct QueryRequest {
  uint64_t ObjectTypeID = 0;
  std::vector<std::string> Fields;
  std::vector<Filter> Filters;
  std::string OrderBy;
  bool OrderDesc = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::vector<TraverseQuery> Traverse;
  Json Params = Json::object();
};
Result<QueryRequest> QueryRequestFromJson(const Json& j);

// The row limit of a request without page or limit.
inline constexpr int64_t kDefaultQueryLimit = 1000;
inline constexpr int kMaxTraverseDepth = 3;

using AggregateOp = std::string;

// One entry of a grouped query: a dimension (Agg blank) or an aggregate
// (avg/sum/max/min/count in any letter case) of a field.
struct GroupedField {
  std::string Field;
  std::string Agg;
};
Result<std::vector<GroupedField>> GroupedFieldsFromJson(const Json& j);
Json ToJson(const GroupedField& g);
// The fields of the entries with an aggregate, in order.
std::vector<std::string> metricFieldsOf(const std::vector<GroupedField>& fields);

// One aggregate of one metric field, grouped by dimensions. UserID is
// overwritten by the caller's.
struct OOLQuery {
  AggregateOp Aggregate;
  std::string MetricField;
  uint64_t ObjectTypeID = 0;
  std::vector<std::string> Dimensions;
  std::vector<Filter> Filters;
  std::string UserID;
};
Result<OOLQuery> OOLQueryFromJson(const Json& j);

class SemanticQueryService {
 public:
  SemanticQueryService(std::shared_ptr<ObjectTypeLoader> loader, std::shared_ptr<SecurityEnforcer> security)
      : loader_(std::move(loader)), security_(std::move(security)) {}

  SemanticQueryService& WithPropertyPermission(std::shared_ptr<PropertyPermissionEnforcer> p) {
    propertyPerm_ = std::move(p);
    return *this;
  }
  SemanticQueryService& WithObjectAuthorizer(AuthorizeObjectFunc f) {
    objectAuth_ = std::move(f);
    return *this;
  }
  SemanticQueryService& WithMarkingChecker(std::shared_ptr<MarkingColumnChecker> m) {
    markingChecker_ = std::move(m);
    return *this;
  }
  // One runner for every data source (the platform database, tests).
  SemanticQueryService& WithRunner(std::shared_ptr<QueryRunner> r) {
    runner_ = std::move(r);
    return *this;
  }
  // A fresh connector per query for the data source; used without a runner.
  SemanticQueryService& WithRunnerProvider(ExecutionProvider p) {
    provider_ = std::move(p);
    return *this;
  }
  // Pending edits laid over the rows of Execute.
  SemanticQueryService& WithEditReader(std::shared_ptr<EditValueReader> r) {
    editReader_ = std::move(r);
    return *this;
  }

  // The SELECT of an object query; runs nothing. dialect is that of the
  // object's data source, where the statement will run.
  Result<Translation> Translate(const ctx::Context& ctx, const QueryRequest& req, db::Dialect dialect,
                                const Caller& caller) const;

  // The grouped statement of an aggregate question; runs nothing. dialect
  // is that of the object's data source, where the statement will run.
  Result<Translation> TranslateOOL(const ctx::Context& ctx, const OOLQuery& q, db::Dialect dialect,
                                   const Caller& caller) const;

  // Aggregates of fields grouped by the other fields; runs nothing.
  Result<Translation> TranslateGrouped(const ctx::Context& ctx, const QueryRequest& req,
                                       const std::vector<GroupedField>& fields, db::Dialect dialect,
                                       const Caller& caller) const;

  // Translates and runs an object query on the data source, pending edits
  // laid over its rows. Key properties the overlay needs are selected too
  // and removed again from the result.
  Result<QueryResult> Execute(const ctx::Context& ctx, QueryRequest req, uint64_t data_source_id,
                              const Caller& caller) const;
  // A grouped query run on the data source; no edits are laid over it.
  Result<QueryResult> ExecuteGrouped(const ctx::Context& ctx, const QueryRequest& req,
                                     const std::vector<GroupedField>& fields, uint64_t data_source_id,
                                     const Caller& caller) const;

  // The aggregate of an aggregate question computed over the edited rows:
  // the result and "exact"; no result and "approximate" over more than
  // OverlayRowLimit rows; no result and "" without an edit reader.
  Result<std::pair<std::optional<QueryResult>, std::string>> OverlayAggregateQuery(const ctx::Context& ctx,
                                                                                   const OOLQuery& q,
                                                                                   uint64_t data_source_id,
                                                                                   const Caller& caller) const;

  Result<std::shared_ptr<QueryRunner>> runnerFor(const ctx::Context& ctx, uint64_t data_source_id) const;
  // Lays the pending edits over result in place, never over a hidden
  // column, and then removes the injected key columns (on every way out).
  Status applyEditOverlay(const ctx::Context& ctx, QueryResult& result, uint64_t object_type_id,
                          const SemanticMapper& mapper, const std::vector<std::string>& injected,
                          const std::vector<std::string>& hidden) const;

  Status authorizeObjectRead(const ctx::Context& ctx, uint64_t object_type_id, const std::string& name) const;
  // The object read check for every object type the mapper's joins reach,
  // and refuseMarkedJoinKeys for each of its joins.
  Status authorizeJoinedObjects(const ctx::Context& ctx, const SemanticMapper& m) const;
  // VALIDATION_ERROR for a join whose key column, on either side, a marking
  // hides from the context's user: the joined rows would tell its values.
  Status refuseMarkedJoinKeys(const ctx::Context& ctx, uint64_t source_id,
                              const std::vector<OntologyProperty>& source_props, uint64_t target_id,
                              const std::vector<OntologyProperty>& target_props, const LinkInfo& join) const;

  // Row- then column-level security on a whole statement, failing closed;
  // fills the injection flags and gives the injection note.
  Result<std::string> applySecurity(const ctx::Context& ctx, std::string& sql, const std::string& user_id,
                                    db::Dialect dialect, QueryMeta& meta) const;

 private:
  Result<ObjectTypeDetail> loadObjectType(const ctx::Context& ctx, uint64_t id) const;
  // The request context carrying the caller for the collaborators.
  static ctx::Context callerContext(const ctx::Context& base, const Caller& caller);
  // The object type loaded, the caller's context, the read check passed and the mapper built.
  struct prepared {
    ObjectTypeDetail detail;
    ctx::Context ctx;
    SemanticMapper mapper;
  };
  Result<prepared> prepare(const ctx::Context& base, uint64_t object_type_id, const Caller& caller) const;
  // The top-level filters as conditions (joined by AND) and their arguments.
  Status filterConditions(const ctx::Context& ctx, SemanticMapper& m, const std::vector<Filter>& filters,
                          std::vector<std::string>& conds, QueryArgs& args) const;
  // " ORDER BY alias.column[ DESC]", or empty without an order field.
  Result<std::string> orderClause(const ctx::Context& ctx, SemanticMapper& m, const std::string& order_by,
                                  bool desc) const;
  // VALIDATION_ERROR 422 for a field hidden from the context's user (property
  // permission or marking): its values may not decide which rows come back
  // or in which order.
  Status checkFilterable(const ctx::Context& ctx, SemanticMapper& m, std::string_view field) const;
  // The same for the fields of a traversal's filter on the target's properties.
  Status checkTargetFilterable(const ctx::Context& ctx, const std::vector<OntologyProperty>& target_props,
                               const std::string& target_name, const std::set<std::string, std::less<>>& marked,
                               const Filter& filter) const;
  // VALIDATION_ERROR "字段 %q 无读取权限，禁止聚合" for the first field hidden
  // from the user by a property permission or a marking: its values may not
  // be aggregated or grouped by.
  Status checkAggregable(const ctx::Context& ctx, SemanticMapper& m, const std::string& user_id,
                         const std::vector<std::string>& fields) const;
  // Marked property names per object type id, read once each.
  using MarkedNames = std::map<uint64_t, std::set<std::string, std::less<>>>;
  // Whether the field's property, on the queried type or one a link reaches,
  // is hidden from the user by a marking.
  Result<bool> markedField(const ctx::Context& ctx, SemanticMapper& m, const std::string& user_id,
                           std::string_view field, MarkedNames& marked) const;
  // Whether the field is hidden from the user by a marking or a property permission.
  Result<bool> fieldHidden(const ctx::Context& ctx, SemanticMapper& m, const std::string& user_id,
                           std::string_view field, MarkedNames& marked) const;
  // The names of the object type's properties that the marking check hides
  // from the user; none without a checker or a user.
  Result<std::set<std::string, std::less<>>> markedProperties(const ctx::Context& ctx, const std::string& user_id,
                                                               uint64_t object_type_id) const;
  // Whether the user may not read the property (level below read).
  Result<bool> propertyHidden(const ctx::Context& ctx, const std::string& user_id, const std::string& object_name,
                              const OntologyProperty& p) const;

  struct TraverseOut {
    std::vector<std::string> joins, conds, selects, names, hidden;
    QueryArgs args;
    std::vector<LinkInfo> records;
  };
  Status buildTraverse(const ctx::Context& ctx, const ObjectTypeDetail& current, const std::string& source_alias,
                       const std::vector<TraverseQuery>& steps, int& alias_seq, int depth, db::Dialect dialect,
                       TraverseOut& out) const;

  std::shared_ptr<ObjectTypeLoader> loader_;
  std::shared_ptr<SecurityEnforcer> security_;
  std::shared_ptr<PropertyPermissionEnforcer> propertyPerm_;
  std::shared_ptr<MarkingColumnChecker> markingChecker_;
  AuthorizeObjectFunc objectAuth_;
  std::shared_ptr<QueryRunner> runner_;
  ExecutionProvider provider_;
  std::shared_ptr<EditValueReader> editReader_;
};

// AUTH_ERROR 401 for a caller without a user that is not the scheduler.
Status checkCaller(const Caller& caller);

// A filter on a property of the object type a traversal step reaches.
Result<SQLCondition> traverseFieldFilter(const std::vector<OntologyProperty>& target_props,
                                         const std::string& target_name, const std::string& link_name,
                                         const std::string& target_alias, const Filter& filter);

// avg/sum/max/min/count, exactly so, to the SQL function.
Result<std::string> aggFunc(std::string_view agg);
// The error of ApplyCLS for a user without any column permissions.
bool clsUnconfigured(const Error& err);
// Whether a property's column-security document marks it policy-controlled.
bool IsPolicyPropertyJSON(std::string_view doc);

}  // namespace vantri::caldrin::semantic
