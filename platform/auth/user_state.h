// The current state of the users that access tokens name, kept in memory
// and decided on at every request: a token passes only while its user
// exists and is not locked, and the user's stored roles (never the token's
// claims) make the caller an administrator.
//
//   auto states = auth::NewUserStateCache(users);          // one per process
//   VT_TRY(auto caller, auth::ResolveCaller(c, *states, token_data));
//   if (!caller) refuse();                                  // 401 "invalid token"
//   if (caller->Admin) ...;
//
// An entry is answered while no user, role or role link has changed since
// it was read (repository::IdentityVersion), so a demotion, a lock or a
// deletion counts from the next request on. A hit costs one hash lookup
// under a shard's lock and no statement.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/domain/user.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"

namespace vantri::auth {

// The identity of the suite's service token: it names no stored user and
// keeps the claims it was signed with.
inline constexpr std::string_view kServiceAccountID = "service-account";
inline constexpr std::string_view kServiceAccountName = "admin";
// The role that makes a caller an administrator.
inline constexpr std::string_view kAdminRoleName = "admin";

struct UserState {
  model::User User;  // with Roles (id and name); no password hash
  std::vector<std::string> RoleNames;

  // Locked now: set by an administrator, or by failed logins whose lock has
  // not yet run out.
  bool Locked(Time now) const;
  bool HasRole(std::string_view name) const;
};

class UserStateCache {
 public:
  // The user by id with its roles; none when no user has the id.
  using Loader = std::function<Result<std::optional<model::User>>(const ctx::Context&, const std::string&)>;
  // `capacity`: entries kept per shard before the shard is emptied.
  explicit UserStateCache(Loader load, size_t capacity = 4096);
  ~UserStateCache();
  UserStateCache(const UserStateCache&) = delete;
  UserStateCache& operator=(const UserStateCache&) = delete;

  // Null when no user has the id. Loads on a miss or after any change of
  // identity state; a failed load is not kept.
  Result<std::shared_ptr<const UserState>> Get(const ctx::Context& ctx, const std::string& user_id);

  // The database instance whose tokens are admitted (auth::BindInstance);
  // set once, before the cache is used. Empty: only tokens that name none.
  void SetInstance(std::string id) { instance_ = std::move(id); }
  const std::string& Instance() const { return instance_; }

  // Something the cache keeps alive for as long as it lives.
  void Keep(std::shared_ptr<const void> v) { keep_ = std::move(v); }

 private:
  std::shared_ptr<const void> keep_;
  std::string instance_;
  struct Shard;
  Loader load_;
  size_t capacity_;
  std::unique_ptr<Shard[]> shards_;
};

// Over the platform user repository (one statement per load). With `watched`
// (the program's database) the cache also sees, within about a second, the
// changes other processes make there (repository::WatchIdentityVersion);
// when that cannot be set up the error is logged and the cache sees this
// process's changes only.
std::shared_ptr<UserStateCache> NewUserStateCache(std::shared_ptr<repository::userRepositoryImpl> users,
                                                  std::optional<db::Database> watched = std::nullopt);

// Who a verified token stands for.
struct Caller {
  std::string UserID;
  std::string Username;
  std::vector<std::string> Roles;
  bool Admin = false;
  bool Service = false;  // the suite's service token
  // The stored user; null for the service token.
  std::shared_ptr<const UserState> State;
};

// The caller of a token whose signature and expiry are checked: none when
// the token names a database instance other than the cache's; else the
// stored user when the id names one whose stored name is the token's
// subject (none while it is locked), else the service token with its
// claims, else none. A token signed elsewhere in the suite is so never, by
// itself, an account here, not even for a user of the same id and name
// (the built-in administrator's). Once the cache has its instance, a token
// that names none stands only for the service identity. Errors are
// failures to read the store.
Result<std::optional<Caller>> ResolveCaller(const ctx::Context& ctx, UserStateCache& states,
                                            const domain::TokenData& token, Time now = text::Now());

class SecurityService;

// Reads the database's instance id (repository::DatabaseInstance, made on
// first use) and sets it on both: the tokens `security` signs name it, and
// `states` admits no token that names another. Every program calls it once
// at start, on the database of its users.
Status BindInstance(const ctx::Context& ctx, const db::Session& db, SecurityService& security,
                    UserStateCache& states);

// The request value under which a program's authentication middleware
// keeps the admitted caller (a std::shared_ptr<const Caller>).
inline constexpr std::string_view kCallerKey = "caller";
// The admitted caller of the request; null when none was admitted.
const Caller* CurrentCaller(const ctx::Context& ctx);
// Keeps the admitted caller on a request (any context with Set(key, value),
// as http::Context): under kCallerKey and as the user id, name and roles.
template <class RequestContext>
void SetCaller(RequestContext& c, Caller caller) {
  auto admitted = std::make_shared<const Caller>(std::move(caller));
  c.Set(std::string(ctx::kUserID), admitted->UserID);
  c.Set(std::string(ctx::kUsername), admitted->Username);
  c.Set(std::string(ctx::kRoles), admitted->Roles);
  c.Set(std::string(kCallerKey), std::move(admitted));
}

// An access token (without "Bearer ") checked by ParseToken and admitted by
// ResolveCaller: none when either refuses (answered 401 "invalid token");
// errors are failures to read the store.
Result<std::optional<Caller>> AdmitToken(const ctx::Context& ctx, SecurityService& security, UserStateCache& states,
                                         std::string_view token);

// Whether `token` (empty: no) is an HS256 token signed with secret_key
// whose caller, by ResolveCaller, is an administrator: the administrator
// shutdown routes check their callers so, before any middleware.
bool IsAdminToken(const ctx::Context& ctx, UserStateCache& states, std::string_view token,
                  std::string_view secret_key);

}  // namespace vantri::auth
