/*
 * Checks logins against stored accounts, locks accounts after repeated failures, issues access
 * tokens and registers new accounts. A login runs in a fixed order: name length, lookup, password
 * comparison, lock, password verdict, one-time code, a second look at the lock, then the token.
 * Wrong passwords and wrong codes meet in failedAttempt, which keeps its count in the user
 * repository, so the object itself holds no state per login. Registration checks names first and
 * relies on the repository's duplicate-key error for whatever a parallel request stores in
 * between. Refusals and successes are reported through logEvent, whose outcome never changes the
 * answer.
 */
#include "platform/auth/auth_service.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/config/config.h"
#include "platform/domain/username.h"
#include "platform/ierr/ierr.h"
#include "platform/security/password.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::auth {

namespace {

constexpr std::string_view kLoginEvent = "USER_LOGIN";
constexpr std::string_view kLockoutEvent = "ACCOUNT_LOCKOUT";
constexpr std::string_view kRegistrationEvent = "USER_REGISTRATION";
// Recorded as the acting user where an event is not tied to an account, even when the name tried
// does belong to one.
constexpr std::string_view kSystemUser = "system";

// The caller gets one fixed text and status 500; the real cause travels inside the error, so each
// call site logs it first where it should be seen.
Error Internal(Error cause) {
  return std::make_shared<const ierr::QuendelError>("Internal server error", "INTERNAL_SERVER_ERROR", 500,
                                                    std::move(cause));
}
Error Forbidden(std::string detail) { return ierr::New(ierr::ErrAuthorization, std::move(detail)); }

// The error itself is a NOT_FOUND coded error (not one that wraps it).
bool IsNotFound(const Error& err) {
  // A null error, or one of another type, gives a null `q` and therefore false, so such errors are
  // handled as real failures.
  auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err);
  return q && q->Code == "NOT_FOUND";
}

Json OptionalText(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Locked at `now`: by an administrator, or by failed logins until the
// lock's end.
bool LockedAt(const model::User& u, Time now) { return u.IsLocked && (!u.LockedUntil || now < *u.LockedUntil); }

// A bcrypt hash of a random text, compared for unknown user names so that
// they take as long as known ones.
const std::string& UnknownUserHash() {
  // Built on first use, once even when several threads arrive together, then kept for the life of
  // the process, so unknown names are compared with the same hash each time.
  static const std::string hash = [] {
    auto h = security::HashPassword(util::NewUUID());
    return h ? *h : std::string();
  }();
  return hash;
}

// Leaves out the password hash and the lock's end, so neither reaches a caller through a login or
// registration result. Roles stay unset.
domain::UserInDB ToUserInDB(const model::User& u) {
  domain::UserInDB out;
  out.ID = u.ID;
  out.Username = u.Username;
  out.Email = u.Email;
  out.Name = u.Name;
  out.Age = u.Age;
  out.FailedLoginAttempts = u.FailedLoginAttempts;
  out.IsLocked = u.IsLocked;
  return out;
}

// Nothing here changes after construction. The RBAC, audit and MFA pointers may be null, which
// switches their step off; the security service and the user repository are used without a null
// check and have to be given.
class authService final : public AuthService {
 public:
  authService(log::Logger logger, std::shared_ptr<SecurityService> security,
              std::shared_ptr<repository::UserRepository> user_repo, std::shared_ptr<RoleLookup> rbac,
              std::shared_ptr<audit::AuditService> audit, std::shared_ptr<MFAStore> mfa, AuthOptions options)
      : logger_(std::move(logger)),
        securityService_(std::move(security)),
        userRepo_(std::move(user_repo)),
        rbacService_(std::move(rbac)),
        auditService_(std::move(audit)),
        mfaService_(std::move(mfa)),
        lockoutPeriod_(options.lockout_period.count() > 0 ? options.lockout_period : kDefaultLockoutPeriod),
        now_(options.now ? std::move(options.now) : std::function<Time()>(text::Now)),
        checkPassword_(options.check_password ? std::move(options.check_password)
                                              : std::function<bool(std::string_view, std::string_view)>(
                                                    security::CheckPasswordHash)) {}

  Result<LoginResult> Login(const ctx::Context& ctx, const std::string& username,
                            const std::string& password) override {
    return LoginWithMFA(ctx, username, password, "");
  }

  Result<LoginResult> LoginWithMFA(const ctx::Context& ctx, const std::string& username, const std::string& password,
                                   const std::string& code) override {
    // No stored name is this long: refused before any lookup.
    if (domain::UsernameTooLong(username)) {
      // A UTF-8 character takes at most 4 bytes, so with a limit of 64 characters the audit event
      // carries no more than 256 bytes, however long the name sent was.
      return Fail(unknownUser(ctx, std::string(text::TruncateUtf8(username, domain::kMaxUsernameChars * 4))));
    }
    auto found = userRepo_->GetByUsername(ctx, username);
    // NOT_FOUND and an empty result both mean an unknown name. Any other error ends the login with
    // a 500 and counts nothing against the account.
    if (!found && !IsNotFound(found.error())) {
      logger_.Error(ctx, "Error retrieving user by username", {{"error", ErrorText(found.error())}});
      return Fail(Internal(found.error()));
    }
    std::optional<model::User> user = found ? std::move(*found) : std::nullopt;
    // The hash is compared for every user name, known or not, locked or not.
    const bool match = checkPassword_(password, user ? user->HashedPassword : UnknownUserHash()) && user;

    // Answered only after the comparison has run: `&& user` stands last in the expression above,
    // so a missing account cannot cut the bcrypt work short, yet still forces `match` to false.
    if (!user) return Fail(unknownUser(ctx, username));
    // A set flag that LockedAt denies means LockedUntil has a value and has been reached, which is
    // why it can be dereferenced below. A lock until 12:15 is already over at 12:15 exactly,
    // because the test is `now < end`.
    if (user->IsLocked && !LockedAt(*user, now_())) {
      // The lock of failed logins has run out: lift it and count afresh,
      // unless it was replaced meanwhile (by an administrator's, say).
      auto lifted = userRepo_->LiftLockEndingAt(ctx, user->ID, *user->LockedUntil);
      if (!lifted) {
        logger_.Error(ctx, "Failed to lift an expired account lock",
                      {{"user_id", user->ID}, {"error", ErrorText(lifted.error())}});
        return Fail(Internal(lifted.error()));
      }
      // Brings the copy in memory in line with the lifted row. Otherwise the IsLocked test below
      // would still refuse the login.
      if (*lifted) {
        user->IsLocked = false;
        user->LockedUntil.reset();
        user->FailedLoginAttempts = 0;
      } else {
        // The lock read earlier was no longer there to lift: a parallel login may have lifted it,
        // or an administrator replaced it. The row is read again and decides: gone, locked, or
        // open to go on with.
        auto now_stored = userRepo_->GetByUsername(ctx, username);
        if (!now_stored && !IsNotFound(now_stored.error())) return Fail(Internal(now_stored.error()));
        if (!now_stored || !*now_stored) return Fail(unknownUser(ctx, username));
        if (LockedAt(**now_stored, now_())) return Fail(lockedAccount(ctx, user->ID, username));
        user = std::move(*now_stored);
      }
    }
    // Tested before `match`, so a refusal says nothing about the password and does not add to the
    // count.
    if (user->IsLocked) return Fail(lockedAccount(ctx, user->ID, username));
    if (!match) {
      // The answer is passed as a callable because unknownUser writes an audit event. The attempt
      // that locks the account must log the lockout only, not an ordinary failure as well.
      return Fail(failedAttempt(ctx, *user, [&] { return unknownUser(ctx, username); }));
    }

    if (mfaService_) {
      auto enabled = mfaService_->IsMFAEnabled(ctx, user->ID);
      // A status check that fails ends the login; treating it as "not enabled" would let a
      // password alone through.
      if (!enabled) {
        logger_.Error(ctx, "Failed to check MFA status", {{"user_id", user->ID}, {"error", ErrorText(enabled.error())}});
        return Fail(Internal(enabled.error()));
      }
      if (*enabled) {
        // The password was right, so this answer asks for the second half of the login. It
        // bypasses failedAttempt and leaves the count as it was.
        if (code.empty()) {
          logEvent(ctx, user->ID, kLoginEvent,
                   {{"username", username}, {"status", "failed"}, {"reason", "mfa_code_required"}}, "FAILURE");
          return Fail(ierr::ErrMFARequired);
        }
        auto valid = mfaService_->ValidateCode(ctx, user->ID, code);
        // An error means the code could not be judged and is not counted; only a clear `false`
        // below is held against the account.
        if (!valid) {
          logger_.Error(ctx, "Failed to validate MFA code", {{"user_id", user->ID}, {"error", ErrorText(valid.error())}});
          return Fail(Internal(valid.error()));
        }
        if (!*valid) {
          // Logged under the user's own ID, as the password has already matched by this point; a
          // wrong password goes under the system user instead.
          return Fail(failedAttempt(ctx, *user, [&]() -> Error {
            logEvent(ctx, user->ID, kLoginEvent,
                     {{"username", username}, {"status", "failed"}, {"reason", "invalid_mfa_code"}}, "FAILURE");
            return ierr::ErrMFACodeInvalid;
          }));
        }
      }
    }

    // A parallel failed login may have locked the account meanwhile.
    auto fresh = userRepo_->GetByUsername(ctx, username);
    if (!fresh && !IsNotFound(fresh.error())) {
      logger_.Error(ctx, "Error retrieving user by username", {{"error", ErrorText(fresh.error())}});
      return Fail(Internal(fresh.error()));
    }
    // Has to come before CreateAccessToken: a lock set while the password or code was being
    // checked wins over both being right.
    if (fresh && *fresh && LockedAt(**fresh, now_())) return Fail(lockedAccount(ctx, user->ID, username));

    // Only the ID and the name are filled in, so the token cannot depend on any other field of the
    // account.
    domain::User identity;
    identity.ID = user->ID;
    identity.Username = user->Username;
    auto token = securityService_->CreateAccessToken(ctx, identity);
    if (!token) {
      logger_.Error(ctx, "Failed to create access token", {{"error", ErrorText(token.error())}});
      return Fail(Internal(token.error()));
    }
    // Only a login that got through every step clears the count.
    // The count only: a lock set since the re-read above stays.
    if (user->FailedLoginAttempts > 0) (void)userRepo_->ResetFailedLoginAttempts(ctx, user->ID);
    logEvent(ctx, user->ID, kLoginEvent, {{"username", username}, {"status", "success"}}, "SUCCESS");
    // `user` is the copy from before the reset: after 3 failures the result still reports 3 while
    // the stored count is cleared.
    return LoginResult{ToUserInDB(*user), std::move(token->AccessToken)};
  }

  // The cheap name rules run first, then the lookups, then the password limits, and the slow hash
  // only once all of them have passed. Refusals by the name rules or password limits write no
  // audit event; a taken name does.
  Result<domain::UserInDB> CreateUser(const ctx::Context& ctx, const domain::UserCreate& req) override {
    if (auto bad = domain::CheckUsername(req.Username)) return Fail(bad);
    auto existing = userRepo_->GetByUsername(ctx, req.Username);
    if (!existing && !IsNotFound(existing.error())) {
      logger_.Error(ctx, "Error checking for existing user during registration",
                    {{"error", ErrorText(existing.error())}});
      return Fail(Internal(existing.error()));
    }
    // One lookup settles the exact name before lookAlikeTaken has to read all users.
    if (existing && *existing) return Fail(usernameTaken(ctx, req));
    if (auto taken = lookAlikeTaken(ctx, req)) return Fail(taken);
    if (auto bad = security::CheckPasswordLimits(req.Password)) return Fail(bad);

    auto hash = security::HashPassword(req.Password);
    if (!hash) {
      logger_.Error(ctx, "Failed to hash password", {{"error", ErrorText(hash.error())}});
      return Fail(Internal(hash.error()));
    }

    model::User user;
    // The ID is made here rather than taken from the store, so the audit event, the role and the
    // result can all use it.
    user.ID = util::NewUUID();
    user.Username = req.Username;
    user.HashedPassword = std::move(*hash);
    user.Email = req.Email;
    user.Name = req.Name;
    user.Age = req.Age;
    auto created = userRepo_->Create(ctx, user);
    // A registration or an administrator that stored the same name, or one
    // that reads alike, meanwhile (in this process or another): the unique
    // index of the folded name refused this one, and the answer is the
    // check's above.
    if (!created && repository::IsDuplicateKey(created.error())) {
      if (auto taken = lookAlikeTaken(ctx, req)) return Fail(taken);
      // Else the unique e-mail: another account holds it.
      if (req.Email) return Fail(emailTaken(ctx, req));
    }
    // Reached by failures that are not duplicates, and by a duplicate for which no similar name is
    // found and no e-mail was given.
    if (!created) {
      logEvent(ctx, std::string(kSystemUser), kRegistrationEvent,
               {{"username", req.Username},
                {"email", req.Email.value_or("")},
                {"status", "failed"},
                {"reason", ErrorText(created.error())}},
               "FAILURE");
      logger_.Error(ctx, "Failed to create user", {{"error", ErrorText(created.error())}});
      return Fail(Internal(created.error()));
    }
    // Here `email` is an object, {"String": "", "Valid": false} without an address, while the
    // refusals for a taken name or e-mail write plain text or null. Readers of these events have
    // to accept both shapes.
    logEvent(ctx, user.ID, kRegistrationEvent,
             {{"username", req.Username},
              {"email", {{"String", user.Email.value_or("")}, {"Valid", user.Email.has_value()}}},
              {"status", "success"}},
             "SUCCESS");

    // The account is already stored, so trouble with the role is logged and does not fail the
    // registration.
    assignDefaultRole(ctx, user);
    return ToUserInDB(user);
  }

 private:
  // A stored name but `self`'s that reads as the requested one after NFKC
  // and case folding; null when there is none.
  Error lookAlikeTaken(const ctx::Context& ctx, const domain::UserCreate& req, const std::string& self = "") {
    // Loads all users, so the cost grows with their number; a registration that hits a duplicate
    // key pays it a second time.
    auto all = userRepo_->GetAll(ctx);
    // A non-null return therefore means "refuse", not necessarily "taken": a failed read comes
    // back as a 500 and callers pass it on unchanged.
    if (!all) {
      logger_.Error(ctx, "Error checking for existing user during registration", {{"error", ErrorText(all.error())}});
      return Internal(all.error());
    }
    std::vector<std::string> names;
    for (const auto& u : *all)
      if (u.ID != self) names.push_back(u.Username);
    // The error from CheckUsernameFree serves only as a yes; usernameTaken replaces it, so both
    // ways of finding a taken name give the same answer and audit event.
    if (domain::CheckUsernameFree(req.Username, names)) return usernameTaken(ctx, req);
    return nullptr;
  }

  Error usernameTaken(const ctx::Context& ctx, const domain::UserCreate& req) {
    logEvent(ctx, std::string(kSystemUser), kRegistrationEvent,
             {{"username", req.Username},
              {"email", OptionalText(req.Email)},
              {"status", "failed"},
              {"reason", "username already registered"}},
             "FAILURE");
    return ierr::New(ierr::ErrInvalidRequest, std::string(domain::kUsernameTaken));
  }

  Error emailTaken(const ctx::Context& ctx, const domain::UserCreate& req) {
    logEvent(ctx, std::string(kSystemUser), kRegistrationEvent,
             {{"username", req.Username},
              {"email", OptionalText(req.Email)},
              {"status", "failed"},
              {"reason", "email already registered"}},
             "FAILURE");
    return ierr::New(ierr::ErrDuplicateEntry, std::string(domain::kEmailTaken));
  }

  // Shared by overlong names, unknown names and wrong passwords below the threshold. Answer and
  // event are the same for all three, so neither shows whether the account exists.
  Error unknownUser(const ctx::Context& ctx, const std::string& username) {
    logEvent(ctx, std::string(kSystemUser), kLoginEvent, {{"username", username}, {"status", "failed"}}, "FAILURE");
    return ierr::ErrAuthentication;
  }

  Error lockedAccount(const ctx::Context& ctx, const std::string& user_id, const std::string& username) {
    logEvent(ctx, user_id, kLoginEvent, {{"username", username}, {"status", "failed"}, {"reason", "account locked"}},
             "FAILURE");
    return Forbidden("Account locked. Please try again later.");
  }

  // Counts one failed login of a known, unlocked user and locks the account
  // at its threshold; below it the answer is what `below` gives.
  template <class Below>
  Error failedAttempt(const ctx::Context& ctx, const model::User& user, Below below) {
    // An administrator is allowed more failures, so the role has to be known before the threshold
    // is chosen.
    bool admin = isAdmin(ctx, user.ID);
    auto inc = userRepo_->IncrementFailedLoginAttempts(ctx, user.ID);
    if (!inc) {
      logger_.Error(ctx, "Failed to increment failed login attempts", {{"error", ErrorText(inc.error())}});
      return Internal(inc.error());
    }
    // The count is read back rather than taken as the old value plus one, so failures stored
    // meanwhile by parallel logins are included.
    auto updated = userRepo_->GetByUsername(ctx, user.Username);
    if (!updated) {
      logger_.Error(ctx, "Failed to retrieve updated user", {{"error", ErrorText(updated.error())}});
      return Internal(updated.error());
    }
    if (!*updated) return below();
    int64_t threshold = admin ? kMaxFailedAdminLogins : kMaxFailedLogins;
    int64_t attempts = (*updated)->FailedLoginAttempts;
    // With 4 stored failures this attempt makes 5: for an ordinary user 5 < 5 is false and the
    // account locks, for an administrator 5 < 10 still holds.
    if (attempts < threshold) return below();

    auto locked = userRepo_->LockUserAccountUntil(ctx, user.ID, now_() + lockoutPeriod_);
    if (!locked) {
      logger_.Error(ctx, "Failed to lock user account after too many failed attempts",
                    {{"user_id", user.ID}, {"error", ErrorText(locked.error())}});
    }
    // The tests find this warning by its exact text and read the attempts as its second attribute,
    // so text and order have to change together with them.
    if (admin) {
      logger_.Warn(ctx, "安全告警：admin 账号因连续登录失败被锁定",
                   {{"username", user.Username}, {"failed_attempts", attempts}, {"threshold", threshold}});
    }
    logEvent(ctx, user.ID, kLockoutEvent,
             {{"username", user.Username}, {"reason", "too many failed login attempts"}, {"is_admin", admin}},
             "SUCCESS");
    return Forbidden("Too many failed login attempts. Your account has been locked.");
  }

  // Without an RBAC service, or when the check fails, the answer is false, which leaves the lower
  // threshold of 5 in force.
  bool isAdmin(const ctx::Context& ctx, const std::string& user_id) {
    if (!rbacService_) return false;
    auto admin = rbacService_->IsUserAdmin(ctx, user_id, std::string(kLoginAdminRole));
    if (!admin) {
      logger_.Error(ctx, "Failed to check admin role for login lock exemption",
                    {{"user_id", user_id}, {"error", ErrorText(admin.error())}});
      return false;
    }
    return *admin;
  }

  void assignDefaultRole(const ctx::Context& ctx, const model::User& user) {
    if (!rbacService_) return;
    const std::string role_name(kDefaultRoleName);
    auto role = rbacService_->GetRoleByName(ctx, role_name);
    if (!role) {
      // A role that does not exist is a matter of setup and only warned about; any other error is
      // a failed lookup.
      if (IsNotFound(role.error())) {
        logger_.Warn(ctx, fmt::format("Default role '{}' not found. New user {} has no roles.", role_name, user.Username));
      } else {
        logger_.Error(ctx, "Failed to get default role for new user", {{"error", ErrorText(role.error())}});
      }
      return;
    }
    // The user's ID is passed twice, as the one who receives the role and as the one who acts,
    // since nobody else takes part in a self-registration.
    auto assigned = rbacService_->AssignUserRole(ctx, user.ID, role->ID, user.ID);
    if (!assigned) {
      logger_.Error(ctx, "Failed to assign default role to new user", {{"error", ErrorText(assigned.error())}});
      return;
    }
    logger_.Info(ctx, fmt::format("Assigned default role '{}' to new user {}", role_name, user.Username));
  }

  // Auditing is best effort: a null service is skipped and a returned error dropped, so a login or
  // registration does not fail because its event could not be written.
  void logEvent(const ctx::Context& ctx, const std::string& user_id, std::string_view type, Json details,
                const char* result) {
    if (auditService_) (void)auditService_->LogEvent(ctx, user_id, std::string(type), details, result);
  }

  log::Logger logger_;
  std::shared_ptr<SecurityService> securityService_;
  std::shared_ptr<repository::UserRepository> userRepo_;
  std::shared_ptr<RoleLookup> rbacService_;
  std::shared_ptr<audit::AuditService> auditService_;
  std::shared_ptr<MFAStore> mfaService_;
  // Always positive, because the constructor replaces 0 or less with the default; a lock therefore
  // never ends at the moment it is set.
  std::chrono::minutes lockoutPeriod_;
  std::function<Time()> now_;
  std::function<bool(std::string_view, std::string_view)> checkPassword_;
};

}  // namespace

// The class sits in an unnamed namespace, so other source files can obtain the service only
// through this function and the AuthService interface.
std::shared_ptr<AuthService> NewAuthService(log::Logger logger, std::shared_ptr<SecurityService> security,
                                            std::shared_ptr<repository::UserRepository> user_repo,
                                            std::shared_ptr<RoleLookup> rbac,
                                            std::shared_ptr<audit::AuditService> audit,
                                            std::shared_ptr<MFAStore> mfa, AuthOptions options) {
  return std::make_shared<authService>(std::move(logger), std::move(security), std::move(user_repo), std::move(rbac),
                                       std::move(audit), std::move(mfa), std::move(options));
}

// The constructor applies the same fallback to its own option, so callers that bypass this
// function are covered too.
std::chrono::minutes LockoutPeriod(const config::Config& cfg) {
  return cfg.Security.LockoutMinutes > 0 ? std::chrono::minutes(cfg.Security.LockoutMinutes) : kDefaultLockoutPeriod;
}

}  // namespace vantri::auth
