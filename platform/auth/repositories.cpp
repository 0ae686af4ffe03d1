/*
 * Lets the auth code use the platform's repositories through its own interfaces. Each adapter
 * implements one interface of this namespace and forwards its calls unchanged to the platform
 * repository it shares ownership of, so results and errors arrive as the platform gave them. The
 * adapters stay hidden in the unnamed namespace; callers reach them through the FromPlatform
 * overloads, which all go through Adapt. A null repository gives a null result there, and the
 * adapters rely on this, since they call their repository without a check.
 */
#include "platform/auth/repositories.h"

namespace vantri::auth {

namespace {

// Holds no state besides the pointer and adds no rules of its own. In particular, counting failed
// logins and locking an account are two separate calls, and the adapter does not make one follow
// from the other.
class userRepoAdapter final : public UserRepository {
 public:
  // Takes the pointer by value and moves it, so ownership is handed over without another reference
  // count. It must not be null, because each method dereferences it; Adapt sees to that.
  explicit userRepoAdapter(std::shared_ptr<repository::UserRepository> r) : r_(std::move(r)) {}
  // The record goes on by non-const reference, so whatever the repository writes into it reaches
  // the caller's object. A copy made here would lose that.
  Status Create(const ctx::Context& ctx, model::User& user) override { return r_->Create(ctx, user); }
  Status Delete(const ctx::Context& ctx, const std::string& id) override { return r_->Delete(ctx, id); }
  Result<std::vector<model::User>> GetAll(const ctx::Context& ctx) override { return r_->GetAll(ctx); }
  // The two layers of the result answer different questions: the Result tells whether the query
  // worked, the optional whether there is a record. They are passed on as they are, so "not found"
  // does not turn into an error.
  Result<std::optional<model::User>> GetByID(const ctx::Context& ctx, const std::string& id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::optional<model::User>> GetByUsername(const ctx::Context& ctx, const std::string& username) override {
    return r_->GetByUsername(ctx, username);
  }
  Status IncrementFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) override {
    return r_->IncrementFailedLoginAttempts(ctx, id);
  }
  Status LockUserAccount(const ctx::Context& ctx, const std::string& id) override {
    return r_->LockUserAccount(ctx, id);
  }
  Status Update(const ctx::Context& ctx, model::User& user) override { return r_->Update(ctx, user); }

 private:
  // Shared ownership keeps the platform repository alive for as long as an adapter exists, even if
  // the code that created it has let go.
  std::shared_ptr<repository::UserRepository> r_;
};

// Unlike users, which have string ids, roles are addressed by a number; GetByName is the way in
// for a caller that only has the name.
class roleRepoAdapter final : public RoleRepository {
 public:
  explicit roleRepoAdapter(std::shared_ptr<repository::RoleRepository> r) : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, model::Role& role) override { return r_->Create(ctx, role); }
  Status Delete(const ctx::Context& ctx, uint64_t id) override { return r_->Delete(ctx, id); }
  Result<std::optional<model::Role>> GetByID(const ctx::Context& ctx, uint64_t id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::optional<model::Role>> GetByName(const ctx::Context& ctx, const std::string& name) override {
    return r_->GetByName(ctx, name);
  }
  // limit and offset are passed on unchecked in all the List methods here, so zero or negative
  // values mean whatever the platform repository makes of them.
  Result<std::vector<model::Role>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, model::Role& role) override { return r_->Update(ctx, role); }

 private:
  std::shared_ptr<repository::RoleRepository> r_;
};

// A link can be found by its own id, from either side, or by the pair of user and role. The
// lookups from one side return a list, since a user can have several roles and a role several
// users.
class userRoleRepoAdapter final : public UserRoleRepository {
 public:
  explicit userRoleRepoAdapter(std::shared_ptr<repository::UserRoleRepository> r) : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, model::UserRole& link) override { return r_->Create(ctx, link); }
  Status Delete(const ctx::Context& ctx, const Key& id) override { return r_->Delete(ctx, id); }
  Result<std::optional<model::UserRole>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::vector<model::UserRole>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    return r_->GetByRoleID(ctx, role_id);
  }
  Result<std::vector<model::UserRole>> GetByUserID(const ctx::Context& ctx, const std::string& user_id) override {
    return r_->GetByUserID(ctx, user_id);
  }
  // Keep the argument order of user first and role second; it is the same on both sides.
  Result<std::optional<model::UserRole>> GetByUserIDAndRoleID(const ctx::Context& ctx, const std::string& user_id,
                                                              uint64_t role_id) override {
    return r_->GetByUserIDAndRoleID(ctx, user_id, role_id);
  }
  Result<std::vector<model::UserRole>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, model::UserRole& link) override { return r_->Update(ctx, link); }

 private:
  std::shared_ptr<repository::UserRoleRepository> r_;
};

// Besides the usual record operations it answers one question about a user directly, without the
// caller having to go through the roles.
class rolePermissionRepoAdapter final : public RolePermissionRepository {
 public:
  explicit rolePermissionRepoAdapter(std::shared_ptr<repository::RolePermissionRepository> r) : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, model::RolePermission& p) override { return r_->Create(ctx, p); }
  Status Delete(const ctx::Context& ctx, const Key& id) override { return r_->Delete(ctx, id); }
  // The step from the user to the columns is left to the platform repository; nothing is merged,
  // sorted or filtered here.
  Result<std::vector<std::string>> GetAllowedColumnsByUserID(const ctx::Context& ctx,
                                                             const std::string& user_id) override {
    return r_->GetAllowedColumnsByUserID(ctx, user_id);
  }
  Result<std::optional<model::RolePermission>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::vector<model::RolePermission>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, model::RolePermission& p) override { return r_->Update(ctx, p); }

 private:
  std::shared_ptr<repository::RolePermissionRepository> r_;
};

// Written out by hand although it has the same five operations as policyRepoAdapter further down;
// a change to how policies are forwarded has to be made in both places.
class rlsPolicyRepoAdapter final : public RowLevelSecurityPolicyRepository {
 public:
  explicit rlsPolicyRepoAdapter(std::shared_ptr<repository::RowLevelSecurityPolicyRepository> r)
      : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, model::RowLevelSecurityPolicy& p) override { return r_->Create(ctx, p); }
  Status Delete(const ctx::Context& ctx, const Key& id) override { return r_->Delete(ctx, id); }
  Result<std::optional<model::RowLevelSecurityPolicy>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::vector<model::RowLevelSecurityPolicy>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, model::RowLevelSecurityPolicy& p) override { return r_->Update(ctx, p); }

 private:
  std::shared_ptr<repository::RowLevelSecurityPolicyRepository> r_;
};

// The links between roles and row policies: the five operations plus the lookup by role, the same
// shape as roleCLSPolicyRepoAdapter has for column policies.
class roleRLSPolicyRepoAdapter final : public RoleRLSPolicyRepository {
 public:
  explicit roleRLSPolicyRepoAdapter(std::shared_ptr<repository::RoleRLSPolicyRepository> r) : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, model::RoleRLSPolicy& l) override { return r_->Create(ctx, l); }
  Status Delete(const ctx::Context& ctx, const Key& id) override { return r_->Delete(ctx, id); }
  Result<std::optional<model::RoleRLSPolicy>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::vector<model::RoleRLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    return r_->GetByRoleID(ctx, role_id);
  }
  Result<std::vector<model::RoleRLSPolicy>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, model::RoleRLSPolicy& l) override { return r_->Update(ctx, l); }

 private:
  std::shared_ptr<repository::RoleRLSPolicyRepository> r_;
};

class settingRepoAdapter final : public SettingRepository {
 public:
  explicit settingRepoAdapter(std::shared_ptr<repository::SettingRepository> r) : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, model::Setting& s) override { return r_->Create(ctx, s); }
  Status Delete(const ctx::Context& ctx, uint64_t id) override { return r_->Delete(ctx, id); }
  Result<std::optional<model::Setting>> GetByID(const ctx::Context& ctx, uint64_t id) override {
    return r_->GetByID(ctx, id);
  }
  // loadPiiPatterns makes a lookup of this shape and treats the outcomes differently: after an
  // error it tries again at the next call, while an empty optional switches masking off for good.
  // The two must therefore stay apart.
  Result<std::optional<model::Setting>> GetByKey(const ctx::Context& ctx, const std::string& key) override {
    return r_->GetByKey(ctx, key);
  }
  Result<std::vector<model::Setting>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, model::Setting& s) override { return r_->Update(ctx, s); }

 private:
  std::shared_ptr<repository::SettingRepository> r_;
};

// The five policy operations forwarded to a platform repository.
template <class Record, class Repo, class Base = PolicyRepository<Record>>
class policyRepoAdapter : public Base {
 public:
  // Derived adapters take over this constructor. As above, the pointer must not be null.
  explicit policyRepoAdapter(std::shared_ptr<Repo> r) : r_(std::move(r)) {}
  Status Create(const ctx::Context& ctx, Record& p) override { return r_->Create(ctx, p); }
  // Base depends on the template parameters, so an unqualified Key is not looked up in it; the
  // name has to come from an enclosing namespace.
  Status Delete(const ctx::Context& ctx, const Key& id) override { return r_->Delete(ctx, id); }
  Result<std::optional<Record>> GetByID(const ctx::Context& ctx, const Key& id) override {
    return r_->GetByID(ctx, id);
  }
  Result<std::vector<Record>> List(const ctx::Context& ctx, int limit, int offset) override {
    return r_->List(ctx, limit, offset);
  }
  Status Update(const ctx::Context& ctx, Record& p) override { return r_->Update(ctx, p); }

 protected:
  // Protected and not private, so that a derived adapter can forward further calls to the same
  // repository.
  std::shared_ptr<Repo> r_;
};

using clsPolicyRepoAdapter =
    policyRepoAdapter<model::ColumnLevelSecurityPolicy, repository::ColumnLevelSecurityPolicyRepository>;
using abacPolicyRepoAdapter = policyRepoAdapter<model::ABACPolicy, repository::ABACPolicyRepository>;

// Names its interface as the third template argument instead of the default, because it needs a
// base that also declares GetByRoleID. The inherited constructors are what lets Adapt build it
// from the pointer.
class roleCLSPolicyRepoAdapter final
    : public policyRepoAdapter<model::RoleCLSPolicy, repository::RoleCLSPolicyRepository, RoleCLSPolicyRepository> {
 public:
  using policyRepoAdapter::policyRepoAdapter;
  Result<std::vector<model::RoleCLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override {
    // r_ is found without this-> because the base is a finished class here and not a template
    // parameter.
    return r_->GetByRoleID(ctx, role_id);
  }
};

// Adapter is named by the caller, Repo is deduced from the argument.
template <class Adapter, class Repo>
auto Adapt(std::shared_ptr<Repo> repo) -> std::shared_ptr<Adapter> {
  // Null stays null, so a caller can still test whether a repository is there, as loadPiiPatterns
  // does with settingRepo. Wrapping a null pointer would give an adapter that passes that test and
  // then fails at its first call.
  return repo ? std::make_shared<Adapter>(std::move(repo)) : nullptr;
}

}  // namespace

// The overload is chosen by the platform type of the argument, so a null must come as a typed
// pointer: a bare nullptr would fit all the overloads and not compile. The adapter is returned as
// its interface, and the shared pointer still destroys it as what it is.
std::shared_ptr<UserRepository> FromPlatform(std::shared_ptr<repository::UserRepository> repo) {
  return Adapt<userRepoAdapter>(std::move(repo));
}
std::shared_ptr<RoleRepository> FromPlatform(std::shared_ptr<repository::RoleRepository> repo) {
  return Adapt<roleRepoAdapter>(std::move(repo));
}
std::shared_ptr<UserRoleRepository> FromPlatform(std::shared_ptr<repository::UserRoleRepository> repo) {
  return Adapt<userRoleRepoAdapter>(std::move(repo));
}
std::shared_ptr<RolePermissionRepository> FromPlatform(std::shared_ptr<repository::RolePermissionRepository> repo) {
  return Adapt<rolePermissionRepoAdapter>(std::move(repo));
}
std::shared_ptr<RowLevelSecurityPolicyRepository> FromPlatform(
    std::shared_ptr<repository::RowLevelSecurityPolicyRepository> repo) {
  return Adapt<rlsPolicyRepoAdapter>(std::move(repo));
}
std::shared_ptr<RoleRLSPolicyRepository> FromPlatform(std::shared_ptr<repository::RoleRLSPolicyRepository> repo) {
  return Adapt<roleRLSPolicyRepoAdapter>(std::move(repo));
}
std::shared_ptr<SettingRepository> FromPlatform(std::shared_ptr<repository::SettingRepository> repo) {
  return Adapt<settingRepoAdapter>(std::move(repo));
}
// The adapter's base is the default PolicyRepository of its record, so this conversion compiles
// only while the returned interface is that class or one of its bases. An interface with more
// methods needs an adapter of its own, as for RoleCLSPolicyRepository.
std::shared_ptr<ColumnLevelSecurityPolicyRepository> FromPlatform(
    std::shared_ptr<repository::ColumnLevelSecurityPolicyRepository> repo) {
  return Adapt<clsPolicyRepoAdapter>(std::move(repo));
}
std::shared_ptr<ABACPolicyRepository> FromPlatform(std::shared_ptr<repository::ABACPolicyRepository> repo) {
  return Adapt<abacPolicyRepoAdapter>(std::move(repo));
}
// Goes through the derived adapter, so the result offers GetByRoleID as well as the five common
// operations.
std::shared_ptr<RoleCLSPolicyRepository> FromPlatform(std::shared_ptr<repository::RoleCLSPolicyRepository> repo) {
  return Adapt<roleCLSPolicyRepoAdapter>(std::move(repo));
}

}  // namespace vantri::auth
