// The narrow stores the security service reads. The platform repositories
// satisfy them through the adapters at the end of this header (the column-
// level ones too); the attribute-based store is implemented by the data
// platform.
//
//   auto svc = auth::NewSecurityService(auth::FromPlatform(users), auth::FromPlatform(roles), ...);
//
// Every lookup by id, name or key that finds nothing answers no record and
// no error; List takes a limit and an offset (a limit of 0: no limit).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/model/catalog.h"
#include "platform/model/identity.h"
#include "platform/repository/cls_policy_repository.h"
#include "platform/repository/key.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"

namespace vantri::auth {

using repository::Key;

// Users are addressed by a string id, while roles and settings use a number. The service's sign-in
// and the username fallback of its permission check both find the user by name, not by id.
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // The record comes in by non-const reference, as in Update and in the other stores here, so an
  // implementation may write into it. Callers should not count on the object staying as they
  // passed it.
  virtual Status Create(const ctx::Context& ctx, model::User& user) = 0;
  virtual Status Delete(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<model::User>> GetAll(const ctx::Context& ctx) = 0;
  virtual Result<std::optional<model::User>> GetByID(const ctx::Context& ctx, const std::string& id) = 0;
  // Two tests are needed on the answer: the outer Result says whether the read worked, the inner
  // optional whether a user exists. AuthenticateUser turns a failed read into an internal error,
  // but a missing user into the same refusal as a wrong password.
  virtual Result<std::optional<model::User>> GetByUsername(const ctx::Context& ctx, const std::string& username) = 0;
  virtual Status IncrementFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Status LockUserAccount(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Status Update(const ctx::Context& ctx, model::User& user) = 0;
};

class RoleRepository {
 public:
  virtual ~RoleRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::Role& role) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  // getUserRoles calls this once for each link of a user, so five links cost five lookups. A
  // failed read and a missing role are both skipped there, but only the failed read marks the list
  // as incomplete.
  virtual Result<std::optional<model::Role>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::optional<model::Role>> GetByName(const ctx::Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<model::Role>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::Role& role) = 0;
};

// A link carries ids and not the role itself: a caller that has the user's links must still fetch
// each role by RoleID from RoleRepository.
class UserRoleRepository {
 public:
  virtual ~UserRoleRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::UserRole& link) = 0;
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::optional<model::UserRole>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::vector<model::UserRole>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  // The user's links in the order the store returns them.
  virtual Result<std::vector<model::UserRole>> GetByUserID(const ctx::Context& ctx, const std::string& user_id) = 0;
  // Answers one link at most for the pair, whereas GetByUserID and GetByRoleID each fix one side
  // and can answer many.
  virtual Result<std::optional<model::UserRole>> GetByUserIDAndRoleID(const ctx::Context& ctx,
                                                                      const std::string& user_id,
                                                                      uint64_t role_id) = 0;
  virtual Result<std::vector<model::UserRole>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::UserRole& link) = 0;
};

// Each row ties a RoleID to a ResourceName, which AuthorizeUser matches against the permission
// text it was asked about.
class RolePermissionRepository {
 public:
  virtual ~RolePermissionRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::RolePermission& permission) = 0;
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  // The resource names of the COLUMN_ACCESS rows of all the user's roles.
  virtual Result<std::vector<std::string>> GetAllowedColumnsByUserID(const ctx::Context& ctx,
                                                                     const std::string& user_id) = 0;
  virtual Result<std::optional<model::RolePermission>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  // AuthorizeUser calls this with limit 0 and offset 0 and filters by role in memory. An
  // implementation that took 0 as "no rows" or cut the list to a page would make it deny
  // permissions that are held.
  virtual Result<std::vector<model::RolePermission>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::RolePermission& permission) = 0;
};

// Create, Delete, GetByID, List and Update over one policy record.
template <class Policy>
class PolicyRepository {
 public:
  virtual ~PolicyRepository() = default;
  // Each instantiation is a type of its own, so a store of row policies cannot be passed where a
  // store of column policies is expected.
  virtual Status Create(const ctx::Context& ctx, Policy& policy) = 0;
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::optional<Policy>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::vector<Policy>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, Policy& policy) = 0;
};

using RowLevelSecurityPolicyRepository = PolicyRepository<model::RowLevelSecurityPolicy>;
using ColumnLevelSecurityPolicyRepository = PolicyRepository<model::ColumnLevelSecurityPolicy>;
using ABACPolicyRepository = PolicyRepository<model::ABACPolicy>;

// Links of roles to policies: the policy operations and GetByRoleID.
template <class Link>
class RolePolicyLinkRepository : public PolicyRepository<Link> {
 public:
  // Returns the links, not the policies they point to, because the inherited operations and this
  // one all work on the Link type. Reading the policies takes a second step through the matching
  // PolicyRepository.
  virtual Result<std::vector<Link>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
};

using RoleRLSPolicyRepository = RolePolicyLinkRepository<model::RoleRLSPolicy>;
using RoleCLSPolicyRepository = RolePolicyLinkRepository<model::RoleCLSPolicy>;

class SettingRepository {
 public:
  virtual ~SettingRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::Setting& setting) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::optional<model::Setting>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  // A key that was never stored comes back as an empty optional and not as an error, so choosing a
  // default is up to the caller.
  virtual Result<std::optional<model::Setting>> GetByKey(const ctx::Context& ctx, const std::string& key) = 0;
  virtual Result<std::vector<model::Setting>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::Setting& setting) = 0;
};

// The platform repositories seen through the narrow interfaces (null in,
// null out).
std::shared_ptr<UserRepository> FromPlatform(std::shared_ptr<repository::UserRepository> repo);
// The overload is picked by the type of the pointer, and the qualifier matters because both
// namespaces have a RoleRepository. A bare nullptr fits every overload and does not compile; pass
// a typed empty pointer instead.
std::shared_ptr<RoleRepository> FromPlatform(std::shared_ptr<repository::RoleRepository> repo);
std::shared_ptr<UserRoleRepository> FromPlatform(std::shared_ptr<repository::UserRoleRepository> repo);
std::shared_ptr<RolePermissionRepository> FromPlatform(std::shared_ptr<repository::RolePermissionRepository> repo);
std::shared_ptr<RowLevelSecurityPolicyRepository> FromPlatform(
    std::shared_ptr<repository::RowLevelSecurityPolicyRepository> repo);
std::shared_ptr<RoleRLSPolicyRepository> FromPlatform(std::shared_ptr<repository::RoleRLSPolicyRepository> repo);
std::shared_ptr<SettingRepository> FromPlatform(std::shared_ptr<repository::SettingRepository> repo);
// Since null passes through, a process without column policies can hand an empty pointer here and
// give the result to the service, which accepts null for this store and for the two below.
std::shared_ptr<ColumnLevelSecurityPolicyRepository> FromPlatform(
    std::shared_ptr<repository::ColumnLevelSecurityPolicyRepository> repo);
std::shared_ptr<ABACPolicyRepository> FromPlatform(std::shared_ptr<repository::ABACPolicyRepository> repo);
std::shared_ptr<RoleCLSPolicyRepository> FromPlatform(std::shared_ptr<repository::RoleCLSPolicyRepository> repo);

}  // namespace vantri::auth
