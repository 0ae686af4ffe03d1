// Markings: named security labels that administrators bind to targets (an
// object type, a property, a dataset or a metric) and grant to users.
// Bindings of the kind "property" hide that property from every user who
// lacks the marking: the program's object query service asks
// ColumnsHiddenByMarking for each query it runs for a user and selects the
// hidden properties as NULL. Nobody is exempt, administrators included.
//
//   auto markings = governance::NewMarkingService(db);
//   semantic_svc->WithMarkingChecker(markings);          // the column check
//   VT_TRY(auto id, markings->CreateMarking(ctx, {.Name = "PII"}));
//   VT_CHECK(markings->BindMarking(ctx, id, "property", "credit_score"));
//
// The service holds the database handle only and keeps no state in memory;
// it writes no audit records. Failures are QuendelError values (422
// VALIDATION_ERROR, 404 NOT_FOUND, 409 DUPLICATE_ENTRY); database errors pass
// up unchanged, but a unique index that stops a concurrent duplicate is
// answered with the duplicate's 409.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::governance {

// Table cg_markings.
struct Marking {
  std::string ID{};
  std::string Name{};
  std::string Category{};
  std::string Description{};
  Time CreatedAt{};
};

// Table cg_marking_bindings: one marking on one target; unique
// (marking_id, target_type, target_id) as uk_marking_bind.
struct MarkingBinding {
  std::string ID{};
  std::string MarkingID{};
  std::string TargetType{};
  std::string TargetID{};
  Time CreatedAt{};
};

// Table cus_user_markings: a grant; unique (user_id, marking_id) as
// uk_user_marking.
struct UserMarking {
  std::string ID{};
  std::string UserID{};
  std::string MarkingID{};
  Time CreatedAt{};
};

// Table cg_marking_columns: a column a "property" binding was bound over,
// recorded when the binding is made (and, for older bindings, at start-up):
// the properties of that name mapped it then. The binding hides the column
// whatever property maps it later. Unique (binding_id, data_source_id,
// table_name, column_name) as uk_marking_column.
struct MarkingColumn {
  std::string ID{};
  std::string BindingID{};
  std::string MarkingID{};
  uint64_t DataSourceID = 0;
  std::string TableName{};   // lower case, without a schema
  std::string ColumnName{};  // lower case
  Time CreatedAt{};
};

// A property of an object type and the column it reads (its mapped column,
// else its name).
struct PropertyColumn {
  std::string Name{};
  std::string Column{};
};

const db::Table<Marking>& DescribeTable(const Marking*);
const db::Table<MarkingColumn>& DescribeTable(const MarkingColumn*);
const db::Table<MarkingBinding>& DescribeTable(const MarkingBinding*);
const db::Table<UserMarking>& DescribeTable(const UserMarking*);

// A binding as answered: id, marking_id, target_type, target_id, created_at.
using MarkingBindingView = MarkingBinding;

// A grant with the names found for it (left out of the JSON when empty).
struct UserMarkingView {
  std::string ID{};
  std::string UserID{};
  std::string Username{};
  std::string MarkingID{};
  std::string MarkingName{};
  Time CreatedAt{};
};

struct MarkingInput {
  std::string Name{};
  std::string Category{};
  std::string Description{};
};
struct MarkingBindingInput {
  std::string TargetType{};
  std::string TargetID{};
};
struct UserMarkingInput {
  std::string UserID{};
  std::string MarkingID{};
};

Json ToJson(const Marking& m);
Json ToJson(const MarkingBinding& b);
Json ToJson(const UserMarkingView& v);
// The request records from a JSON body: members of the wrong type are 400
// INVALID_REQUEST "invalid JSON body: ..."; missing ones stay empty.
Result<MarkingInput> MarkingInputFromJson(const Json& j);
Result<MarkingBindingInput> MarkingBindingInputFromJson(const Json& j);
Result<UserMarkingInput> UserMarkingInputFromJson(const Json& j);

// The target kinds: "object_type" and "property" are checked against the
// ontology by name; "dataset" and "metric" are any non-empty text.
inline constexpr const char* kTargetObjectType = "object_type";
inline constexpr const char* kTargetProperty = "property";

// What the marking routes use.
class MarkingService {
 public:
  virtual ~MarkingService() = default;
  virtual Result<std::string> BindMarking(const ctx::Context& ctx, const std::string& marking_id,
                                          const std::string& target_type, const std::string& target_id) = 0;
  virtual Result<std::string> CreateMarking(const ctx::Context& ctx, const MarkingInput& in) = 0;
  // Its bindings and grants go with it, in one transaction.
  virtual Status DeleteMarking(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Result<Marking> GetMarking(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> GrantMarking(const ctx::Context& ctx, const std::string& user_id,
                                           const std::string& marking_id) = 0;
  // By user_id, then created_at.
  virtual Result<std::vector<UserMarkingView>> ListAllUserMarkings(const ctx::Context& ctx) = 0;
  // By target_type, then target_id.
  virtual Result<std::vector<MarkingBindingView>> ListBindingsByMarking(const ctx::Context& ctx,
                                                                        const std::string& marking_id) = 0;
  // Either filter may be empty; by target_type, target_id, marking_id.
  virtual Result<std::vector<MarkingBindingView>> ListBindingsByTarget(const ctx::Context& ctx,
                                                                       const std::string& target_type,
                                                                       const std::string& target_id) = 0;
  // By created_at, then name.
  virtual Result<std::vector<Marking>> ListMarkings(const ctx::Context& ctx) = 0;
  // The user need not exist; by created_at.
  virtual Result<std::vector<UserMarkingView>> ListMarkingsByUser(const ctx::Context& ctx,
                                                                  const std::string& user_id) = 0;
  // 404 for a missing marking; by created_at.
  virtual Result<std::vector<UserMarkingView>> ListUsersByMarking(const ctx::Context& ctx,
                                                                  const std::string& marking_id) = 0;
  virtual Status RevokeMarking(const ctx::Context& ctx, const std::string& grant_id) = 0;
  virtual Status UnbindMarking(const ctx::Context& ctx, const std::string& binding_id) = 0;
  // Every field is replaced: an omitted category or description becomes empty.
  virtual Status UpdateMarking(const ctx::Context& ctx, const std::string& id, const MarkingInput& in) = 0;
};

class markingService final : public MarkingService, public semantic::MarkingColumnChecker {
 public:
  explicit markingService(db::Database db) : db_(std::move(db)) {}

  Result<std::string> BindMarking(const ctx::Context& ctx, const std::string& marking_id,
                                  const std::string& target_type, const std::string& target_id) override;
  Result<std::string> CreateMarking(const ctx::Context& ctx, const MarkingInput& in) override;
  Status DeleteMarking(const ctx::Context& ctx, const std::string& id) override;
  Result<Marking> GetMarking(const ctx::Context& ctx, const std::string& id) override;
  Result<std::string> GrantMarking(const ctx::Context& ctx, const std::string& user_id,
                                   const std::string& marking_id) override;
  Result<std::vector<UserMarkingView>> ListAllUserMarkings(const ctx::Context& ctx) override;
  Result<std::vector<MarkingBindingView>> ListBindingsByMarking(const ctx::Context& ctx,
                                                                const std::string& marking_id) override;
  Result<std::vector<MarkingBindingView>> ListBindingsByTarget(const ctx::Context& ctx,
                                                               const std::string& target_type,
                                                               const std::string& target_id) override;
  Result<std::vector<Marking>> ListMarkings(const ctx::Context& ctx) override;
  Result<std::vector<UserMarkingView>> ListMarkingsByUser(const ctx::Context& ctx,
                                                          const std::string& user_id) override;
  Result<std::vector<UserMarkingView>> ListUsersByMarking(const ctx::Context& ctx,
                                                          const std::string& marking_id) override;
  Status RevokeMarking(const ctx::Context& ctx, const std::string& grant_id) override;
  Status UnbindMarking(const ctx::Context& ctx, const std::string& binding_id) override;
  Status UpdateMarking(const ctx::Context& ctx, const std::string& id, const MarkingInput& in) override;

  // False without a statement when either id is empty.
  Result<bool> UserHasMarking(const ctx::Context& ctx, const std::string& user_id, const std::string& marking_id);
  // The ids of the user's markings, in no particular order; none for an
  // empty user id (no statement).
  Result<std::vector<std::string>> UserMarkings(const ctx::Context& ctx, const std::string& user_id);
  // The names of the object type's properties hidden by a marking the user
  // does not hold (MarkingsOverProperties over its table); empty, without
  // a statement, for an empty user id or object type 0.
  Result<std::vector<std::string>> ColumnsHiddenByMarking(const ctx::Context& ctx, const std::string& user_id,
                                                          uint64_t object_type_id) override;
  // For each property of a type over that table, the markings that hide
  // it: those bound to its name, and those bound over the column it reads
  // (a recorded column, or the column a property of the bound name reads
  // in any type over the same table). Column and table names compare
  // without case; properties no marking hides are left out.
  Result<std::map<std::string, std::set<std::string>>> MarkingsOverProperties(
      const ctx::Context& ctx, uint64_t data_source_id, std::string_view base_table,
      const std::vector<PropertyColumn>& properties);
  // Records the columns of "property" bindings that have none (bindings
  // made before columns were recorded).
  Status RecordMissingColumns(const ctx::Context& ctx);

 private:
  // 404 "%s %q 不存在" unless an object type (or property) has that name.
  Status validateOntologyTarget(const ctx::Context& ctx, const std::string& kind, const std::string& name) const;
  // Records the columns the properties named by the binding read now; how
  // many.
  Result<size_t> recordColumns(const ctx::Context& ctx, const db::Session& s, const MarkingBinding& b) const;
  // Names of markings and users of the grants, in the grants' order.
  Result<std::vector<UserMarkingView>> enrich(const ctx::Context& ctx, const std::vector<UserMarking>& grants) const;

  db::Database db_;
};

std::shared_ptr<markingService> NewMarkingService(db::Database db);

}  // namespace vantri::caldrin::governance
