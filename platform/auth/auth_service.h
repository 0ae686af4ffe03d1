// Login with lockout and one-time codes, and self-registration.
//
//   auto auth = auth::NewAuthService(logger, security, users, auth::RoleLookupOf(rbac), audit, mfa);
//   VT_TRY(auto login, auth->LoginWithMFA(ctx, name, password, code));
//   // login.User, login.AccessToken
//
// An account locks after 5 consecutive failed logins (10 for holders of the
// role "admin"); a wrong password and a wrong one-time code both count, and
// the count is cleared only by a login that succeeds. A locked account
// answers every login alike, whether the password matched or not. A lock
// set by failed logins lifts itself after the lockout period (the count
// starts again from 0); one set by an administrator stays until lifted.
// An unknown user name costs one bcrypt comparison, as a known one does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audit/audit_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/security_service.h"
#include "platform/ctx/context.h"
#include "platform/domain/user.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"

namespace vantri::auth {

// Lock thresholds of the login.
inline constexpr int64_t kMaxFailedLogins = 5;
inline constexpr int64_t kMaxFailedAdminLogins = 10;
// The role that raises the threshold and the role new accounts get.
inline constexpr std::string_view kLoginAdminRole = "admin";
inline constexpr std::string_view kDefaultRoleName = "User";

// The role operations the login needs; the RBAC service offers them.
class RoleLookup {
 public:
  virtual ~RoleLookup() = default;
  virtual Result<bool> IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                                   const std::string& admin_role_name) = 0;
  // NOT_FOUND when no role has the name.
  virtual Result<model::Role> GetRoleByName(const ctx::Context& ctx, const std::string& name) = 0;
  // Writes its own audit event.
  virtual Status AssignUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                                const std::string& actor_id) = 0;
};

// Any service with the three operations above, seen as a RoleLookup.
template <class Service>
std::shared_ptr<RoleLookup> RoleLookupOf(std::shared_ptr<Service> service) {
  class adapter final : public RoleLookup {
   public:
    explicit adapter(std::shared_ptr<Service> s) : s_(std::move(s)) {}
    Result<bool> IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                             const std::string& admin_role_name) override {
      return s_->IsUserAdmin(ctx, user_id, admin_role_name);
    }
    Result<model::Role> GetRoleByName(const ctx::Context& ctx, const std::string& name) override {
      return s_->GetRoleByName(ctx, name);
    }
    Status AssignUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                          const std::string& actor_id) override {
      return s_->AssignUserRole(ctx, user_id, role_id, actor_id);
    }

   private:
    std::shared_ptr<Service> s_;
  };
  if (!service) return nullptr;
  return std::make_shared<adapter>(std::move(service));
}

struct LoginResult {
  // As read before the login changed anything; Roles null.
  domain::UserInDB User;
  std::string AccessToken;
};

class AuthService {
 public:
  virtual ~AuthService() = default;
  // LoginWithMFA with an empty one-time code.
  virtual Result<LoginResult> Login(const ctx::Context& ctx, const std::string& username,
                                    const std::string& password) = 0;
  virtual Result<LoginResult> LoginWithMFA(const ctx::Context& ctx, const std::string& username,
                                           const std::string& password, const std::string& code) = 0;
  virtual Result<domain::UserInDB> CreateUser(const ctx::Context& ctx, const domain::UserCreate& req) = 0;
};

inline constexpr std::chrono::minutes kDefaultLockoutPeriod{15};

struct AuthOptions {
  // How long a lock set by failed logins lasts; 0 or less: the default.
  std::chrono::minutes lockout_period = kDefaultLockoutPeriod;
  // The clock of lock ends; text::Now when empty.
  std::function<Time()> now{};
  // The bcrypt comparison (password, hash); security::CheckPasswordHash
  // when empty.
  std::function<bool(std::string_view, std::string_view)> check_password{};
};

// The lockout period of security.lockout_minutes (15 when 0 or less).
std::chrono::minutes LockoutPeriod(const config::Config& cfg);

// mfa: null skips the one-time-code step for every user.
std::shared_ptr<AuthService> NewAuthService(log::Logger logger, std::shared_ptr<SecurityService> security,
                                            std::shared_ptr<repository::UserRepository> user_repo,
                                            std::shared_ptr<RoleLookup> rbac,
                                            std::shared_ptr<audit::AuditService> audit,
                                            std::shared_ptr<MFAStore> mfa = nullptr, AuthOptions options = {});

}  // namespace vantri::auth
