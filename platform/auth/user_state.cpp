/*
 * Decides which caller a token stands for from the stored user, through a cache in memory.
 * AdmitToken and IsAdminToken verify the token in their own ways and then both go through
 * ResolveCaller, which asks UserStateCache for the user. The cache tags each entry with the
 * identity version seen before its load and reloads once that version has moved. BindInstance must
 * run before requests are served, because the cache's instance id is read without a lock.
 */
#include "platform/auth/user_state.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/auth/security_service.h"
#include "platform/log/log.h"
#include "platform/repository/identity_version.h"
#include "platform/security/token.h"

namespace vantri::auth {

namespace {
// Users are spread over shards by a hash of their id, each shard with its own mutex. The capacity
// counts per shard, so 4096 allows up to 16 * 4096 = 65536 entries.
constexpr size_t kShards = 16;
}  // namespace

bool UserState::Locked(Time now) const {
  if (!User.IsLocked) return false;
  // A lock without an end time holds until IsLocked is cleared. With one, the lock is over at the
  // very moment LockedUntil names.
  return !User.LockedUntil || now < *User.LockedUntil;
}

bool UserState::HasRole(std::string_view name) const {
  return std::find(RoleNames.begin(), RoleNames.end(), name) != RoleNames.end();
}

// The mutex guards the map only. The states are shared and const, so callers go on using one after
// the lock is released or its entry is gone.
struct UserStateCache::Shard {
  struct Entry {
    uint64_t version = 0;
    std::shared_ptr<const UserState> state;  // null: no such user
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

UserStateCache::UserStateCache(Loader load, size_t capacity)
    : load_(std::move(load)), capacity_(capacity == 0 ? 1 : capacity), shards_(new Shard[kShards]) {}

// Defined here because destroying the array needs the complete Shard, which the header only
// declares.
UserStateCache::~UserStateCache() = default;

Result<std::shared_ptr<const UserState>> UserStateCache::Get(const ctx::Context& ctx, const std::string& user_id) {
  Shard& shard = shards_[std::hash<std::string>{}(user_id) % kShards];
  // Read before loading: a change committed meanwhile makes the new entry
  // stale at once.
  const uint64_t version = repository::IdentityVersion();
  {
    // Held for the lookup only, so a slow load does not block the other users of the shard. Two
    // requests that miss at the same time may therefore both load the user.
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(user_id);
    if (it != shard.entries.end() && it->second.version == version) return it->second.state;
  }
  VT_TRY(auto user, load_(ctx, user_id));
  std::shared_ptr<const UserState> state;
  if (user) {
    auto s = std::make_shared<UserState>();
    // Must precede the move below, which takes the roles out of `user`.
    for (const auto& r : user->Roles) s->RoleNames.push_back(r.RoleName);
    s->User = std::move(*user);
    s->User.HashedPassword.clear();
    state = std::move(s);
  }
  std::lock_guard lock(shard.mu);
  // A full shard is emptied at once instead of tracking which entries are old. Replacing an entry
  // that is already there adds nothing, so it does not trigger this.
  if (shard.entries.size() >= capacity_ && !shard.entries.contains(user_id)) shard.entries.clear();
  // A new slot starts at version 0 and so accepts whatever was loaded. If a faster request has
  // meanwhile stored version 8, a load begun at version 7 leaves the slot alone but still returns
  // its own result.
  auto& slot = shard.entries[user_id];
  // Keep the newer of two loads that raced.
  if (slot.version <= version) slot = {version, state};
  return state;
}

std::shared_ptr<UserStateCache> NewUserStateCache(std::shared_ptr<repository::userRepositoryImpl> users,
                                                  std::optional<db::Database> watched) {
  auto cache = std::make_shared<UserStateCache>(
      [users = std::move(users)](const ctx::Context& ctx, const std::string& id) { return users->GetWithRoles(ctx, id); });
  if (watched) {
    auto watch = repository::WatchIdentityVersion(ctx::Background(), *watched);
    if (watch) {
      // The cache holds the watch, so the two are released together. A null handle is a success
      // with nothing to keep.
      if (*watch) cache->Keep(*watch);
    } else {
      log::Default().Error("Failed to keep the identity version in the database; other processes' changes of users "
                           "and roles are seen only after this process's own",
                           {{"error", ErrorText(watch.error())}});
    }
  }
  return cache;
}

Result<std::optional<Caller>> ResolveCaller(const ctx::Context& ctx, UserStateCache& states,
                                            const domain::TokenData& token, Time now) {
  // No stored id is empty or holds a NUL (which PostgreSQL cannot even
  // compare): such a token names no one.
  if (token.UserID.empty() || token.UserID.find('\0') != std::string::npos) return std::optional<Caller>();
  // Signed by a program on another database.
  if (token.Instance && *token.Instance != states.Instance()) return std::optional<Caller>();
  // Both id and name must match. The stored user is still looked up first, so a row under this id
  // would take precedence over the token's claims.
  const bool service = token.UserID == kServiceAccountID && token.Username == kServiceAccountName;
  // Once the database has its instance, every user token names it; only the
  // service identity keeps tokens of claims alone.
  if (!token.Instance && !states.Instance().empty() && !service) return std::optional<Caller>();
  VT_TRY(auto state, states.Get(ctx, token.UserID));
  if (state) {
    // A token issued before a rename no longer matches and is refused. The return also keeps a
    // mismatched or locked user from reaching the service branch below.
    if (state->User.Username != token.Username || state->Locked(now)) return std::optional<Caller>();
    Caller c;
    c.UserID = state->User.ID;
    c.Username = state->User.Username;
    c.Roles = state->RoleNames;
    c.Admin = state->HasRole(kAdminRoleName);
    // Moved last, since the lines above still read from `state`.
    c.State = std::move(state);
    return std::optional<Caller>(std::move(c));
  }
  if (service) {
    Caller c;
    // No row backs this identity, so roles and administrator rights come from the signed claims,
    // and State stays null.
    c.UserID = token.UserID;
    c.Username = token.Username;
    c.Roles = token.Roles;
    c.Admin = std::find(c.Roles.begin(), c.Roles.end(), kAdminRoleName) != c.Roles.end();
    c.Service = true;
    return std::optional<Caller>(std::move(c));
  }
  return std::optional<Caller>();
}

Status BindInstance(const ctx::Context& ctx, const db::Session& db, SecurityService& security,
                    UserStateCache& states) {
  // A failed read returns here, before either side is changed, so the signer and the cache do not
  // end up with different instances.
  VT_TRY(std::string id, repository::DatabaseInstance(ctx, db));
  security.SetInstance(id);
  states.SetInstance(std::move(id));
  return {};
}

const Caller* CurrentCaller(const ctx::Context& ctx) {
  const std::any* v = ctx.Value(kCallerKey);
  if (!v) return nullptr;
  // Matches exactly the type SetCaller stores; a value of another type gives null, as does an
  // absent one. The pointer returned is owned by the context's value and must not outlive it.
  const auto* p = std::any_cast<std::shared_ptr<const Caller>>(v);
  return p ? p->get() : nullptr;
}

Result<std::optional<Caller>> AdmitToken(const ctx::Context& ctx, SecurityService& security, UserStateCache& states,
                                         std::string_view token) {
  if (token.empty()) return std::optional<Caller>();
  auto data = security.ParseToken(ctx, std::string(token));
  // A token that does not parse is a refusal, not an error. Only a failure in ResolveCaller
  // reaches the caller as one.
  if (!data) return std::optional<Caller>();
  return ResolveCaller(ctx, states, *data);
}

bool IsAdminToken(const ctx::Context& ctx, UserStateCache& states, std::string_view token,
                  std::string_view secret_key) {
  if (token.empty()) return false;
  auto claims = security::DecodeAccessToken(token, secret_key, "HS256");
  if (!claims) return false;
  // Instance is carried over so that the instance check applies here too. The roles matter only
  // for the service identity.
  domain::TokenData data{
      .Username = claims->Username, .UserID = claims->UserID, .Roles = claims->Roles, .Instance = claims->Instance};
  auto caller = ResolveCaller(ctx, states, data);
  // Reduces three outcomes to false: the store could not be read, the token was refused, or the
  // caller is no administrator.
  return caller && *caller && (*caller)->Admin;
}

}  // namespace vantri::auth
