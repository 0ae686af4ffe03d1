#include "platform/repository/cls_policy_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/statements.h"
#include "platform/repository/user_repository.h"

namespace vantri::repository {
namespace {

using model::ColumnLevelSecurityPolicy;
using model::RoleCLSPolicy;

class columnLevelSecurityPolicyRepositoryImpl final : public ColumnLevelSecurityPolicyRepository {
 public:
  explicit columnLevelSecurityPolicyRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, ColumnLevelSecurityPolicy& policy) override {
    return detail::AccessChanged(db::Insert(ctx, db_, policy));
  }
  Status Delete(const ctx::Context& ctx, const Key& id) override {
    return detail::AccessChanged(detail::DeleteByKey<ColumnLevelSecurityPolicy>(ctx, db_, id));
  }
  Result<std::optional<ColumnLevelSecurityPolicy>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return detail::FirstByKeyOrWrap<ColumnLevelSecurityPolicy>(ctx, db_, "failed to get CLS policy by ID: ", id);
  }
  Result<std::vector<ColumnLevelSecurityPolicy>> List(const ctx::Context& ctx, int limit, int offset) override {
    return detail::ListRows<ColumnLevelSecurityPolicy>(ctx, db_, limit, offset);
  }
  Status Update(const ctx::Context& ctx, ColumnLevelSecurityPolicy& policy) override {
    return detail::AccessChanged(db::Save(ctx, db_, policy));
  }

 private:
  db::Database db_;
};

class roleCLSPolicyRepositoryImpl final : public RoleCLSPolicyRepository {
 public:
  explicit roleCLSPolicyRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, RoleCLSPolicy& link) override {
    return detail::AccessChanged(db::Insert(ctx, db_, link));
  }
  Status Delete(const ctx::Context& ctx, const Key& id) override {
    return detail::AccessChanged(detail::DeleteByKey<RoleCLSPolicy>(ctx, db_, id));
  }
  Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    return detail::AccessChanged(detail::DeleteWhere<RoleCLSPolicy>(ctx, db_, "role_id = ?", {role_id}));
  }
  Result<std::optional<RoleCLSPolicy>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return detail::FirstByKeyOrWrap<RoleCLSPolicy>(ctx, db_, "failed to get role CLS policy by ID: ", id);
  }
  Result<std::vector<RoleCLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    return detail::FindOrWrap<RoleCLSPolicy>(ctx, db_, "failed to get role CLS policies by role ID: ", "role_id = ?",
                                             {role_id});
  }
  Result<std::vector<RoleCLSPolicy>> List(const ctx::Context& ctx, int limit, int offset) override {
    return detail::ListRows<RoleCLSPolicy>(ctx, db_, limit, offset);
  }
  Status Update(const ctx::Context& ctx, RoleCLSPolicy& link) override {
    return detail::AccessChanged(db::InsertOrIgnore(ctx, db_, link));
  }

 private:
  db::Database db_;
};

}  // namespace

std::shared_ptr<ColumnLevelSecurityPolicyRepository> NewColumnLevelSecurityPolicyRepository(db::Database db) {
  return std::make_shared<columnLevelSecurityPolicyRepositoryImpl>(std::move(db));
}

std::shared_ptr<RoleCLSPolicyRepository> NewRoleCLSPolicyRepository(db::Database db) {
  return std::make_shared<roleCLSPolicyRepositoryImpl>(std::move(db));
}

}  // namespace vantri::repository
