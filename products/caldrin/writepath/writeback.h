// Write-back statements of the action executor: the action's write-back
// configuration, one parameterised statement per edit type (create,
// modify, delete, link), the optimistic-lock clause, and the reads of the
// rows an action targets. Request values always travel as bound values
// behind "?"; request parameter names become SQL only as column names that
// pass the identifier pattern, and link columns come from configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::caldrin::writepath {

struct OptimisticLock {
  bool Enabled = true;
  std::string Column = "updated_at";
  std::string ExpectedParam = "expected_updated_at";
};
// The optimistic_lock entry: null/absent none, a boolean, an object, or
// any other value (the defaults).
std::optional<OptimisticLock> OptimisticLockFromJson(const Json& j);

struct WriteBackConfig {
  std::string SQLTemplate;
  std::map<std::string, std::string> ParamMap;
  uint64_t DataSourceID = 0;
  std::string Mode;
  std::optional<OptimisticLock> Lock;
  std::map<std::string, std::string> InsertColumns;
  std::string RelationTable;
  std::string FromKey;
  std::string ToKey;
  bool HasLockEntry() const { return Lock.has_value(); }
  bool LockEnabled() const { return Lock && Lock->Enabled; }
};

// A parameter that a template needs and the request lacks.
class MissingParamError final : public ErrorNode {
 public:
  explicit MissingParamError(std::string key) : Key(std::move(key)) {}
  std::string Key;
  std::string Error() const override;
};

Result<WriteBackConfig> parseWriteBackConfig(std::string_view raw);
// "post" or "pre".
std::string writeBackMode(const WriteBackConfig* cfg);

using ParamSet = std::set<std::string, std::less<>>;
ParamSet controlParams(const WriteBackConfig& cfg, const OntologyAction& a);

struct WriteSQL {
  std::string SQL;
  db::Args Values;
  WriteBackConfig Config;
};
Result<WriteSQL> buildWriteSQL(const OntologyAction& a, const ObjectTypeDetail* ot, const Json& params);

struct CreatePlan {
  std::vector<std::string> cols, keys;
  std::vector<const OntologyProperty*> props;
};
Result<CreatePlan> createInsertPlanOf(const WriteBackConfig& cfg, const ObjectTypeDetail* ot, const Json& params,
                                      const ParamSet& control);

Result<std::string> dropMissingSetParams(const std::string& tmpl, const std::map<std::string, std::string>& pmap,
                                         const Json& params);
struct Bound {
  std::string SQL;
  db::Args Values;
};
Result<Bound> bindSQL(const std::string& tmpl, const std::map<std::string, std::string>& pmap, const Json& params);
// bindSQL with the lock's expected parameter bound to `current`.
Result<Bound> bindSQLLockedTo(const std::string& tmpl, const WriteBackConfig& cfg, const Json& params,
                              const db::Value& current);
// The link's source and target column names.
std::pair<std::optional<std::string>, std::optional<std::string>> linkKeys(const WriteBackConfig& cfg,
                                                                           const OntologyAction& a,
                                                                           const ParamSet& control);
// The %v text of a value.
std::string FormatValueV(const Json& v);

struct TargetSQL {
  std::string Table;
  std::string Where;
};
Result<TargetSQL> parseTargetSQL(const std::string& tmpl);
std::string extractWhere(std::string_view sql);
std::string primaryKeyColumn(const ObjectTypeDetail* ot);

std::string applyOptimisticLock(const std::string& tmpl, const std::optional<OptimisticLock>& lock);
std::string stripOptimisticLock(const std::string& tmpl, const std::optional<OptimisticLock>& lock);
bool lockValuesEqual(const db::Value& current, const Json& expected);
// An instant, in UTC.
Result<Time> parseLockTimeIn(std::string_view s);

// A request value as a bound argument (lists and maps as JSON text).
db::Arg ArgOf(const Json& v);
bool Identifier(std::string_view s);
// A table name, optionally with one schema prefix.
bool RelTableIdentifier(std::string_view s);

// Row reads; a failure gives no rows.
std::vector<RowMap> queryRows(const ctx::Context& ctx, connector::Connector* c, const std::string& sql,
                              const db::Args& values);
std::vector<RowMap> selectTargetRows(const ctx::Context& ctx, const WriteBackConfig& cfg, connector::Connector* c,
                                     bool lock, const Json& params);
// The lock column of the first target row (read without the lock clause)
// as the database sent its text; none when there is no row or it is null.
std::optional<std::string> selectLockText(const ctx::Context& ctx, const WriteBackConfig& cfg,
                                          connector::Connector* c, const Json& params);
std::vector<RowMap> selectInsertedRow(const ctx::Context& ctx, const ObjectTypeDetail* ot, connector::Connector* c,
                                      const Json& params);
std::vector<RowMap> linkPriorRow(const ObjectTypeDetail* ot, const WriteBackConfig& cfg, const OntologyAction& a,
                                 const Json& params);
std::vector<RowMap> fallbackPriorRow(const ObjectTypeDetail* ot, const Json& params);

// Keeps an action's statement on its own object type: the data source of
// the object type, its base table (a link: the join table of one of its
// links, with that link's keys), every written column a declared
// property's column; a template is one UPDATE or DELETE of the base table
// that reads no other table. WRITE_CONFIG_ERROR (400) otherwise.
Status confineToObjectType(const WriteBackConfig& cfg, const OntologyAction& a, const ObjectTypeDetail* ot);

// Modified properties of a template's SET clause.
std::vector<const OntologyProperty*> modifiedProperties(const std::string& tmpl, const ObjectTypeDetail* ot);
// The request parameters that the action's statement writes, value as
// given, into the property the parameter names: the only edits recorded.
// A create writes its insert plan, a modify (or delete) template its SET
// assignments "column = :param"; a link writes no property of the object.
ParamSet editedParams(const WriteBackConfig& cfg, const OntologyAction& a, const ObjectTypeDetail* ot,
                      const Json& params);

// Parameter schema (JSON-Schema subset).
Result<std::vector<FieldError>> Validate(const Json& schema, const Json& params);
std::vector<CriteriaResult> criteriaResults(const Json& schema, const std::vector<FieldError>& errs);
// Turns boolean-like values of "boolean" properties into booleans.
void normalizeBoolParams(const Json& schema, Json& params);

// Validation rules.
struct ValidationRule {
  std::string Expr;
  std::string Message;
};
Result<std::vector<ValidationRule>> parseValidationRules(std::string_view raw);
std::string normalizeExprVars(std::string_view expr);
std::string ruleFailureMessage(std::string_view expr, std::string_view message, size_t index, const Error& err);

}  // namespace vantri::caldrin::writepath
