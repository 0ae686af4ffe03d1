/*
 * Stores column-level security policies, their links to roles, and ABAC policies. A shared
 * template carries out create, delete, lookup and listing, and each concrete class adds its own
 * Update and the role-based calls. Writes pass their outcome through detail::AccessChanged, while
 * reads go straight to the statement helpers. A new write method has to take the same route, or
 * cached access state could outlive the change.
 */
#include "platform/repository/cls_policy_repository.h"

#include <string_view>

#include "platform/db/crud.h"
#include "platform/repository/statements.h"
#include "platform/repository/user_repository.h"

namespace vantri::repository {
namespace {

using model::ABACPolicy;
using model::ColumnLevelSecurityPolicy;
using model::RoleCLSPolicy;

// Create, Delete, GetByID and List of one record over the database; every
// write counts as a change of access state.
template <class Record, class Interface>
class accessRows : public Interface {
 public:
  // The error prefix is kept as a view, not a copy, so the text must outlive the repository. The
  // string literals passed by the classes below do.
  accessRows(db::Database db, std::string_view get_error) : db_(std::move(db)), get_error_(get_error) {}

  // The insert is the argument of AccessChanged, so it has finished before the change is reported.
  Status Create(const ctx::Context& ctx, Record& r) override { return detail::AccessChanged(db::Insert(ctx, db_, r)); }
  Status Delete(const ctx::Context& ctx, const Key& id) override {
    return detail::AccessChanged(detail::DeleteByKey<Record>(ctx, db_, id));
  }
  // A missing row is an empty optional; the prefix is for failures of the query itself.
  Result<std::optional<Record>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return detail::FirstByKeyOrWrap<Record>(ctx, db_, get_error_, id);
  }
  Result<std::vector<Record>> List(const ctx::Context& ctx, int limit, int offset) override {
    return detail::ListRows<Record>(ctx, db_, limit, offset);
  }

 protected:
  db::Database db_;
  std::string_view get_error_;
};

class columnLevelSecurityPolicyRepositoryImpl final
    : public accessRows<ColumnLevelSecurityPolicy, ColumnLevelSecurityPolicyRepository> {
 public:
  explicit columnLevelSecurityPolicyRepositoryImpl(db::Database db)
      : accessRows(std::move(db), "failed to get CLS policy by ID: ") {}
  // Saves an existing policy and, unlike the link class below, does not insert a missing one.
  Status Update(const ctx::Context& ctx, ColumnLevelSecurityPolicy& policy) override {
    return detail::AccessChanged(db::Update(ctx, db_, policy));
  }
};

class roleCLSPolicyRepositoryImpl final : public accessRows<RoleCLSPolicy, RoleCLSPolicyRepository> {
 public:
  explicit roleCLSPolicyRepositoryImpl(db::Database db)
      : accessRows(std::move(db), "failed to get role CLS policy by ID: ") {}
  // Goes by the role column alone, so one call removes all links of the role.
  Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    return detail::AccessChanged(detail::DeleteWhere<RoleCLSPolicy>(ctx, db_, "role_id = ?", {role_id}));
  }
  Result<std::vector<RoleCLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    return detail::FindOrWrap<RoleCLSPolicy>(ctx, db_, "failed to get role CLS policies by role ID: ", "role_id = ?",
                                             {role_id});
  }
  // A plain update would have nothing to set, as both columns form the key. Inserting with
  // duplicates ignored makes a repeated call harmless.
  Status Update(const ctx::Context& ctx, RoleCLSPolicy& link) override {
    return detail::AccessChanged(db::InsertOrIgnore(ctx, db_, link));
  }
};

class abacPolicyRepositoryImpl final : public accessRows<ABACPolicy, ABACPolicyRepository> {
 public:
  explicit abacPolicyRepositoryImpl(db::Database db) : accessRows(std::move(db), "failed to get ABAC policy by ID: ") {}
  Status Update(const ctx::Context& ctx, ABACPolicy& policy) override {
    return detail::AccessChanged(db::Update(ctx, db_, policy));
  }
};

}  // namespace

// Callers get the interface, because the implementing class is local to this source file.
std::shared_ptr<ColumnLevelSecurityPolicyRepository> NewColumnLevelSecurityPolicyRepository(db::Database db) {
  return std::make_shared<columnLevelSecurityPolicyRepositoryImpl>(std::move(db));
}

std::shared_ptr<RoleCLSPolicyRepository> NewRoleCLSPolicyRepository(db::Database db) {
  return std::make_shared<roleCLSPolicyRepositoryImpl>(std::move(db));
}

std::shared_ptr<ABACPolicyRepository> NewABACPolicyRepository(db::Database db) {
  return std::make_shared<abacPolicyRepositoryImpl>(std::move(db));
}

}  // namespace vantri::repository
