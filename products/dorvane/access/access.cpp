// The access service: authentication, permission resolution, API keys,
// users, roles, project members and the audit queries.
#include "products/dorvane/access/access.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>
#include <set>

#include "platform/auth/user_state.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/hex.h"
#include "platform/db/crud.h"
#include "platform/domain/username.h"
#include "platform/repository/role_names.h"
#include "platform/repository/user_repository.h"
#include "platform/security/password.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::dorvane::access {

// The error is immutable once made, because it is shared by pointer. The cause stays attached
// beneath the code, the status and the text shown.
ierr::QErr Coded(std::string_view code, int status, std::string detail, Error cause) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), std::string(code), status, std::move(cause));
}

// Empty roles or permissions are left out and not written as empty arrays, so a reader must take
// an absent field as an empty list. ByAPIKey is not written at all.
Json ToJson(const Principal& p) {
  Json out{{"user_id", p.UserID}, {"username", p.Username}};
  if (!p.Roles.empty()) out["roles"] = p.Roles;
  out["is_super"] = p.IsSuper;
  if (!p.Permissions.empty()) out["permissions"] = p.Permissions;
  return out;
}

// Writes the same fields as ToJson under the same conditions, but straight to text without
// building a Json value, so a field added to one has to be added to the other. It appends to out
// and keeps what is already there.
void AppendJSON(std::string& out, const Principal& p) {
  auto list = [&out](const std::vector<std::string>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      // Names go through the JSON writer because quotes or control characters in them would
      // otherwise break the text.
      json::AppendString(out, items[i]);
    }
    out += ']';
  };
  out += R"({"user_id":)";
  json::AppendString(out, p.UserID);
  out += R"(,"username":)";
  json::AppendString(out, p.Username);
  if (!p.Roles.empty()) {
    out += R"(,"roles":)";
    list(p.Roles);
  }
  out += p.IsSuper ? R"(,"is_super":true)" : R"(,"is_super":false)";
  if (!p.Permissions.empty()) {
    out += R"(,"permissions":)";
    list(p.Permissions);
  }
  out += '}';
}

// A grant matches when it equals the required permission, when it is the super permission, or when
// it ends in ":*" and covers the resource. For example "doc:*" covers "doc:read" and
// "doc:read:own", but neither "doc" nor "docs:read". An empty requirement is refused, even to a
// holder of the super permission.
bool PermissionMatch(const std::vector<std::string>& granted, std::string_view required) {
  if (required.empty()) return false;
  for (const std::string& g : granted) {
    if (g.empty()) continue;
    if (g == required || g == kSuperPermission) return true;
    // The length test keeps a bare ":*" from acting as a wildcard for an empty resource.
    if (g.size() > 2 && g.ends_with(":*")) {
      const std::string_view resource = std::string_view(g).substr(0, g.size() - 2);
      // The size is compared first so that the index is inside the text. The colon test is what
      // stops "doc:*" from matching "docs:read", where the character after "doc" is an s.
      if (required.size() > resource.size() && required.starts_with(resource) && required[resource.size()] == ':')
        return true;
    }
  }
  return false;
}

// 16 random bytes become 32 hex digits after the prefix. RAND_bytes reports success only with 1;
// on any other result the buffer must not be used, so no key is made.
Result<std::string> GenerateAPIKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(NewError("secure random source failed"));
  return std::string(kAPIKeyPrefix) + crypto::EncodeHex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// CreateAPIKey stores this digest and ValidateAPIKey searches by it. Any change to the calculation
// would leave the stored keys impossible to find.
std::string HashAPIKey(std::string_view plain) { return crypto::Sha256Hex(plain); }

// Ten characters including the fixed prefix, or the whole text when it is shorter.
std::string KeyPrefix(std::string_view key) { return std::string(key.substr(0, std::min<size_t>(10, key.size()))); }

// A role that does not exist gives an empty optional, not an error, so callers have to check both
// levels.
Result<std::optional<model::Role>> GetRole(const ctx::Context& c, const db::Database& db, uint64_t id) {
  VT_TRY(auto role, db::First<model::Role>(c, db, "id = ?", {id}));
  if (!role) return role;
  // Wrapped in a list of one so that LoadPermissions can serve single roles too, then moved out
  // again.
  std::vector<model::Role> one{std::move(*role)};
  VT_CHECK(LoadPermissions(c, db, one));
  return std::optional<model::Role>(std::move(one[0]));
}

Status LoadPermissions(const ctx::Context& c, const db::Database& db, std::vector<model::Role>& roles) {
  db::List ids;
  for (auto& r : roles) {
    ids.emplace_back(static_cast<int64_t>(r.ID));
    // Set before the query so that a role without grants ends with an empty list and not an unset
    // one; the push_back below also relies on it.
    r.Permissions = std::vector<model::RolePermission>{};
  }
  if (ids.empty()) return {};
  VT_TRY(auto perms, db::Find<model::RolePermission>(c, db, "role_id IN ?", {ids}, {.order_by = "id"}));
  // The pointers lead into the caller's vector, which must not grow while they are in use. IDs
  // have to be distinct, since a later role would replace an earlier one with the same ID here.
  std::map<uint64_t, model::Role*> by_id;
  for (auto& r : roles) by_id[r.ID] = &r;
  for (auto& p : perms)
    if (auto it = by_id.find(p.RoleID); it != by_id.end()) it->second->Permissions->push_back(std::move(p));
  return {};
}

// Fills the roles of many users with one query instead of one per user. Only ID and RoleName are
// set, and roles are appended, so the users should arrive with an empty list.
Status LoadRoles(const ctx::Context& c, const db::Database& db, const std::vector<model::User*>& users) {
  db::List ids;
  for (auto* u : users) ids.emplace_back(u->ID);
  if (ids.empty()) return {};
  VT_TRY(auto rows, db.Query(c,
                              "SELECT user_roles.user_id, roles.id, roles.role_name FROM user_roles JOIN roles ON "
                              "roles.id = user_roles.role_id WHERE user_roles.user_id IN ? ORDER BY roles.id",
                              {ids}));
  std::map<std::string, model::User*> by_id;
  for (auto* u : users) by_id[u->ID] = u;
  for (const auto& row : rows) {
    auto it = by_id.find(std::string(row.Text(0)));
    if (it == by_id.end()) continue;
    model::Role r;
    VT_TRY(auto id, db::ToInt(row[1]));
    r.ID = static_cast<uint64_t>(id);
    r.RoleName = std::string(row.Text(2));
    it->second->Roles.push_back(std::move(r));
  }
  return {};
}

namespace {

using Clock = std::chrono::system_clock;

// A key's row is read again this long after it was read, so that a key
// deleted or changed by another process is refused within that time.
constexpr auto kKeyRowFor = std::chrono::seconds(1);
// Entries a cache holds before it is emptied.
constexpr size_t kCacheCapacity = 4096;

// Answers kept by key with the stamp they were read under. The stamp is
// taken before the read, so a change committed meanwhile makes the new
// entry stale at once.
template <class Stamp, class V>
class stampedCache {
 public:
  // The value under `key` when current(its stamp) holds.
  template <class Current>
  std::shared_ptr<const V> Get(const std::string& key, Current current) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // A stale entry is treated as absent but stays in the map until the next Put replaces it or
    // the cache is emptied.
    if (it == entries_.end() || !current(it->second.stamp)) return nullptr;
    // The shared pointer keeps the value alive for the caller even if another thread empties the
    // cache right after.
    return it->second.value;
  }
  void Put(const std::string& key, Stamp stamp, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    // Emptying everything bounds the memory without tracking use; the cost is one fresh read per
    // key afterwards. Replacing an existing key does not grow the map, so it never triggers this.
    if (entries_.size() >= kCacheCapacity && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, Entry{std::move(stamp), std::move(value)});
  }

 private:
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const V> value;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// What a key's row says, as read.
struct keyRow {
  uint64_t id = 0;
  std::string user_id;
  // No value means that the key does not expire.
  std::optional<Time> expires_at;
  std::optional<Time> last_used_at;
  std::vector<std::string> permissions;  // its own list; empty: the owner's
};

// When a key's row was read: it is current while no key was revoked here
// since and for kKeyRowFor.
struct keyStamp {
  // Compared for equality with the service's counter, so any single revocation makes every key row
  // cached so far stale.
  uint64_t revocations = 0;
  Time read_at{};
};

// Keeps the first occurrence and the original order. The set receives its own copy before the text
// is moved into the result.
std::vector<std::string> dedupe(std::vector<std::string> in) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : in)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

// Requests may run at the same time on one instance: the caches and the table of touches have
// their own locks, and the revocation counter is atomic. Permission lists are reused while
// repository::IdentityVersion stays the same, which is why CreateUser and CreateRole announce
// their change after it is stored. Key rows follow a stricter rule, by age and revocation count.
class accessService final : public AccessService {
 public:
  // The fallback state cache is built from the member db_, because the parameter has been moved
  // from by then; db_ therefore has to stay declared before states_. An empty clock function is
  // replaced by the system clock.
  accessService(db::Database db, TokenParser parse, log::Logger logger, std::shared_ptr<auth::UserStateCache> states,
                std::function<Time()> now)
      : db_(std::move(db)),
        parseToken_(std::move(parse)),
        logger_(std::move(logger)),
        states_(states ? std::move(states) : auth::NewUserStateCache(repository::NewUserRepository(db_))),
        now_(now ? std::move(now) : [] { return Clock::now(); }) {}

  // ---- authentication
  Result<Principal> Authenticate(const ctx::Context& c, const std::string& token) override {
    const std::string t(text::TrimUnicodeSpace(token));
    if (t.empty()) return Fail(Coded("AUTH_ERROR", 401, "缺少访问令牌"));
    Principal p;
    // The prefix alone picks the path: a text that starts with it is checked as an API key and
    // never reaches the token parser.
    if (t.starts_with(kAPIKeyPrefix)) {
      VT_TRY(auto key, ValidateAPIKey(c, t));
      auto owner = states_->Get(c, key.user_id);
      // A failed lookup of the owner is refused just like a missing owner, so a key is not
      // accepted while its owner's state is unknown.
      if (!owner || !*owner) return Fail(Coded("AUTH_ERROR", 401, "API Key 对应用户不存在"));
      // A locked account signs in with nothing, its keys included, until the
      // lock ends.
      if ((*owner)->Locked(now_())) return Fail(Coded("AUTH_ERROR", 401, "API Key 对应用户已锁定"));
      p.UserID = key.user_id;
      p.Username = (*owner)->User.Username;
      // Roles stay empty for a key; its permissions come from its own list or, if that is empty,
      // from its owner's roles, as ValidateAPIKey has already settled.
      p.Permissions = std::move(key.permissions);
      p.ByAPIKey = true;
    } else {
      // Without a parser, API keys still work, as they were handled above.
      if (!parseToken_) return Fail(Internal("未配置令牌解析器"));
      auto data = parseToken_(c, t);
      if (!data) return Fail(Coded("AUTH_ERROR", 401, "无效的访问令牌"));
      // The token's user as stored here (auth::ResolveCaller): a user of
      // another program, a deleted or a locked one is refused.
      auto caller = auth::ResolveCaller(c, *states_, *data);
      // Two outcomes are kept apart: a lookup that failed is an internal error, while one that
      // found no acceptable caller is a 401. A database fault is thus not reported as a bad token.
      if (!caller) return Fail(Internal("查询用户失败", caller.error()));
      if (!*caller) return Fail(Coded("AUTH_ERROR", 401, "无效的访问令牌"));
      p.UserID = (*caller)->UserID;
      p.Username = (*caller)->Username;
      p.Roles = (*caller)->Roles;
      if ((*caller)->Service) {
        // The service token keeps its signed roles: the stored roles of
        // those names grant its permissions.
        VT_TRY(p.Permissions, permissionsOfRolesNamed(c, p.Roles));
      } else {
        // Reads by p.UserID, so that field has to be filled in before this call.
        VT_TRY(p.Permissions, EffectivePermissions(c, &p));
      }
    }
    // Derived from the final permission list for both paths. A key with its own list is therefore
    // super only if that list says so, whatever its owner holds.
    p.IsSuper = std::find(p.Permissions.begin(), p.Permissions.end(), kSuperPermission) != p.Permissions.end();
    return p;
  }

  // Decides from the principal alone, without a read, so it reflects the permissions as they were
  // at Authenticate. An empty permission is refused before the super check, so a caller that
  // passes none is refused even for a super user.
  bool Authorize(const ctx::Context&, const Principal* p, std::string_view permission) override {
    if (!p || permission.empty()) return false;
    if (p->IsSuper) return true;
    return PermissionMatch(p->Permissions, permission);
  }

  // Looks up the roles stored for the user id and ignores the lists in the principal. For a
  // principal made from an API key the answer is thus what the owner holds, not the key's own
  // list.
  Result<std::vector<std::string>> EffectivePermissions(const ctx::Context& c, const Principal* p) override {
    if (!p) return Fail(InvalidRequest("principal 为空"));
    return resolvePermissions(c, p->UserID);
  }

  Result<std::vector<std::string>> ResolvePermissionsForUser(const ctx::Context& c,
                                                             const std::string& user_id) override {
    return resolvePermissions(c, user_id);
  }

  // ---- API keys
  Result<std::string> CreateAPIKey(const ctx::Context& c, const std::string& user_id, const std::string& name,
                                   std::optional<Time> expires_at) override {
    if (user_id.empty()) return Fail(InvalidRequest("缺少用户 ID"));
    // Leaves 60 seconds of room for clocks that differ: an expiry 30 seconds ago is accepted and
    // one 61 seconds ago is refused. ValidateAPIKey has no such room, so the former key is created
    // already expired.
    if (expires_at && *expires_at < now_() - std::chrono::seconds(60))
      return Fail(InvalidRequest("过期时间不能早于当前时间"));
    auto user = db::First<model::User>(c, db_, "id = ?", {user_id});
    if (!user || !*user) return Fail(NotFound("用户不存在"));
    auto key = GenerateAPIKey();
    if (!key) return Fail(Internal("生成 API Key 失败", key.error()));
    APIKey row;
    row.UserID = user_id;
    row.Name = name;
    row.KeyHash = HashAPIKey(*key);
    row.KeyPrefix = KeyPrefix(*key);
    row.ExpiresAt = expires_at;
    if (auto st = db::Insert(c, db_, row); !st) return Fail(Internal("保存 API Key 失败", st.error()));
    // The only time the plain key is available: the row keeps its digest and its first ten
    // characters.
    return *key;
  }

  Result<std::vector<APIKey>> ListAPIKeys(const ctx::Context& c, const std::string& user_id) override {
    // An empty user id lists the keys of all users. Ids in descending order put the newest first.
    auto rows = user_id.empty() ? db::Find<APIKey>(c, db_, "", {}, {.order_by = "id DESC"})
                                : db::Find<APIKey>(c, db_, "user_id = ?", {user_id}, {.order_by = "id DESC"});
    if (!rows) return Fail(Internal("查询 API Key 失败", rows.error()));
    return std::move(*rows);
  }

  Status RevokeAPIKey(const ctx::Context& c, uint64_t id) override {
    auto row = db::First<APIKey>(c, db_, "id = ?", {id});
    if (!row || !*row) return Fail(NotFound("API Key 不存在"));
    // The delete has to come before the counter is raised. The other way round, a request could
    // read the row in between and cache it under the new count, and the revoked key would go on
    // working until that entry aged out.
    auto n = db::Delete<APIKey>(c, db_, "id = ?", {id});
    if (!n) return Fail(Internal("删除 API Key 失败", n.error()));
    // Refused from now on, here, whatever this process read of it before.
    revocations_.fetch_add(1, std::memory_order_acq_rel);
    // Another revoke took it between the read and the delete.
    if (*n == 0) return Fail(NotFound("API Key 不存在"));
    return {};
  }

  // Finds the key's row by digest, from the cache or the database, then checks the expiry, settles
  // the permissions and records the use. Authenticate adds the check of the owner on top.
  Result<KeyIdentity> ValidateAPIKey(const ctx::Context& c, const std::string& plain) override {
    const std::string key(text::TrimUnicodeSpace(plain));
    if (key.empty()) return Fail(Coded("AUTH_ERROR", 401, "缺少 API Key"));
    if (!key.starts_with(kAPIKeyPrefix)) return Fail(Coded("AUTH_ERROR", 401, "无效的 API Key 格式"));
    // One reading of the clock serves the cache age, the expiry and the last use, so these cannot
    // disagree within a request.
    const Time now = now_();
    // The cache is keyed by the digest, so the plain key is not held in memory beyond the request.
    const std::string digest = HashAPIKey(key);
    // The counter is read before the row. A revocation that lands during the read then leaves this
    // stamp behind the counter, and the entry is refused on its next use.
    const keyStamp stamp{.revocations = revocations_.load(std::memory_order_acquire), .read_at = now};
    auto k = keys_.Get(digest, [&](const keyStamp& read) {
      // An entry read at 10.0 seconds serves until just before 11.0. If the clock is set back, now
      // lies before read_at and the entry is refused, as its age would otherwise be negative and
      // pass the last test.
      return read.revocations == stamp.revocations && now >= read.read_at && now - read.read_at < kKeyRowFor;
    });
    if (!k) {
      // A refused or failed read returns here, before Put, so an unknown key is looked up again on
      // every request.
      VT_TRY(k, readKey(c, digest));
      keys_.Put(digest, stamp, k);
    }
    // Checked on every call and not only when the row is read, so a cached row cannot carry a key
    // past its expiry. At the exact moment of expiry the key is still accepted.
    if (k->expires_at && now > *k->expires_at) return Fail(Coded("AUTH_ERROR", 401, "API Key 已过期"));
    KeyIdentity out{.user_id = k->user_id, .permissions = k->permissions};
    if (out.permissions.empty()) {
      VT_TRY(out.permissions, resolvePermissions(c, k->user_id));
    }
    // At most one write a second per key: a write per request would queue
    // every API-key request behind the database's one writer.
    if (claimTouch(k->id, k->last_used_at, now)) {
      // A failed write is only logged and the request goes on. The claim is not given back, so the
      // next attempt for this key comes a second later at the earliest.
      if (auto res = db_.Exec(c, "UPDATE dorvane_api_keys SET last_used_at = ? WHERE id = ?", {now, k->id}); !res)
        logger_.Warn(c, "更新 API Key 最后使用时间失败", {{"error", ErrorText(res.error())}});
    }
    return out;
  }

  // ---- users and roles
  Result<model::User> CreateUser(const ctx::Context& c, const std::string& username,
                                 const std::string& password) override {
    const std::string name(text::TrimUnicodeSpace(username));
    if (name.empty() || password.empty()) return Fail(InvalidRequest("用户名与密码不能为空"));
    // The suite's rule for names of its one user base (length, no control or
    // invisible characters), as registration applies it.
    if (auto bad = domain::CheckUsername(name)) return Fail(bad);
    // Finds an exact match with one count, before the comparison below has to read all names.
    auto n = db::Count<model::User>(c, db_, "username = ?", {name});
    if (!n) return Fail(Internal("查询用户名失败", n.error()));
    if (*n > 0) return Fail(Coded("DUPLICATE_ENTRY", 409, "用户名已存在"));
    // Nor a name that reads as a stored one after NFKC and case folding.
    auto look_alike = [&]() -> Result<bool> {
      // Reads every stored username, because the folding happens in this process and not in the
      // query. It runs again after a duplicate-key failure, and so reads the names afresh each
      // time.
      auto stored = db_.Query(c, "SELECT username FROM users", {});
      if (!stored) return Fail(Internal("查询用户名失败", stored.error()));
      std::vector<std::string> names;
      for (const auto& row : *stored) names.emplace_back(row.Text(0));
      return domain::CheckUsernameFree(name, names) != nullptr;
    };
    VT_TRY(bool taken, look_alike());
    if (taken) return Fail(Coded("DUPLICATE_ENTRY", 409, "用户名已存在"));
    // Hashing is slow by design, so it waits until the name has passed its checks.
    auto hash = security::HashPassword(password);
    if (!hash) return Fail(Internal("密码哈希失败", hash.error()));
    model::User u;
    u.ID = util::NewUUID();
    u.Username = name;
    u.HashedPassword = std::move(*hash);
    // A name that reads alike stored meanwhile (a registration at once) is
    // refused by the unique index of the folded name: nothing is stored.
    if (auto st = db::Insert(c, db_, u); !st) {
      // A duplicate key alone does not prove that the name was taken, so the names are read again.
      // If none of them clashes, the failure is reported as an internal error.
      if (repository::IsDuplicateKey(st.error())) {
        VT_TRY(bool now_taken, look_alike());
        if (now_taken) return Fail(Coded("DUPLICATE_ENTRY", 409, "用户名已存在"));
      }
      return Fail(Internal("创建用户失败", st.error()));
    }
    repository::IdentityChanged();
    return u;
  }

  Result<UserPage> ListUsers(const ctx::Context& c, int page, int page_size) override {
    UserPage out;
    auto total = db::Count<model::User>(c, db_, "");
    if (!total) return Fail(Internal("查询用户列表失败", total.error()));
    out.total = *total;
    // Pages count from 1: page 3 with 20 per page skips 40 rows. The cast comes before the
    // multiplication so that a large page number does not overflow an int. Both numbers are used
    // as given, so callers have to pass a page of at least 1.
    auto users = db::Find<model::User>(
        c, db_, "", {},
        {.order_by = "username", .limit = page_size, .offset = static_cast<int64_t>(page - 1) * page_size});
    if (!users) return Fail(Internal("查询用户列表失败", users.error()));
    // LoadRoles writes through these pointers into the vector, which is why the users are moved
    // into the page only after it returns.
    std::vector<model::User*> all;
    for (auto& u : *users) all.push_back(&u);
    if (auto st = LoadRoles(c, db_, all); !st) return Fail(Internal("查询用户列表失败", st.error()));
    out.items = std::move(*users);
    return out;
  }

  Result<model::Role> CreateRole(const ctx::Context& c, const std::string& raw_name,
                                 const std::vector<std::string>& permissions) override {
    const std::string name(text::TrimUnicodeSpace(raw_name));
    if (name.empty()) return Fail(InvalidRequest("角色名不能为空"));
    const auto& reserved = ReservedRoleNames();
    // The comparison is exact and uses the trimmed name, so outer spaces do not get a reserved
    // name through.
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end())
      return Fail(InvalidRequest("角色名 " + name + " 为系统保留名，禁止创建"));
    auto n = db::Count<model::Role>(c, db_, "role_name = ?", {name});
    if (!n) return Fail(Internal("查询角色名失败", n.error()));
    if (*n > 0) return Fail(Coded("DUPLICATE_ENTRY", 409, "角色已存在"));
    // The role and its grants together: a failure leaves neither.
    model::Role role;
    role.RoleName = name;
    // Carries the specific error out of the transaction. If it is still empty when the transaction
    // fails, the fault lay outside the two inserts, for example in the commit, and the general
    // message is used.
    Error failure;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      if (auto ins = db::Insert(c, tx, role); !ins) {
        failure = Internal("创建角色失败", ins.error());
        return Fail(failure);
      }
      for (const auto& perm : permissions) {
        if (perm.empty()) continue;
        model::RolePermission rp;
        // The insert above has filled in the new role's ID, so the role has to be stored before
        // its grants.
        rp.RoleID = role.ID;
        // permissionsOfRoles reads only grants of this type; one stored under another type would
        // have no effect there.
        rp.PermissionType = std::string(kActionAccess);
        rp.ResourceName = perm;
        if (auto ins = db::Insert(c, tx, rp); !ins) {
          failure = Internal("写入角色权限失败", ins.error());
          return Fail(failure);
        }
      }
      return {};
    });
    if (!st) return Fail(failure ? failure : Error(Internal("创建角色失败", st.error())));
    repository::IdentityChanged();
    // Read back so that the answer shows the grants as stored, with empty names left out.
    auto stored = GetRole(c, db_, role.ID);
    if (!stored || !*stored) return Fail(Internal("回查角色失败", stored ? nullptr : stored.error()));
    return std::move(**stored);
  }

  Result<std::vector<model::Role>> ListRoles(const ctx::Context& c) override {
    auto roles = db::Find<model::Role>(c, db_, "", {}, {.order_by = "role_name"});
    if (!roles) return Fail(Internal("查询角色列表失败", roles.error()));
    if (auto st = LoadPermissions(c, db_, *roles); !st) return Fail(Internal("查询角色列表失败", st.error()));
    return std::move(*roles);
  }

  Status AssignRoleToUser(const ctx::Context& c, const std::string& user_id, uint64_t role_id) override {
    auto user = db::First<model::User>(c, db_, "id = ?", {user_id});
    if (!user || !*user) return Fail(NotFound("用户不存在"));
    // Under the role's lock, as another program's deletion or renaming of
    // the role counts its bindings; a binding that exists stays as it is.
    auto role = repository::AssignRoleLocked(c, db_, user_id, role_id);
    // A duplicate means that the user already has the role, so assigning twice succeeds. This has
    // to be tested before the general failure below, which would turn it into an error.
    if (!role && repository::IsDuplicateKey(role.error())) return {};
    // Covers a user deleted after the check above and before the binding was written.
    if (!role && Is(role.error(), repository::AssigneeGone())) return Fail(NotFound("用户不存在"));
    if (!role) return Fail(Internal("绑定角色失败", role.error()));
    if (!*role) return Fail(NotFound("角色不存在"));
    return {};
  }

  // ---- project members
  Status AddProjectMember(const ctx::Context& c, uint64_t project_id, const std::string& user_id, uint64_t role_id,
                          const std::string& added_by) override {
    // The three reads give each missing party its own message. They hold no lock, so a row can
    // still disappear before the insert.
    auto project = db::First<Project>(c, db_, "id = ?", {project_id});
    if (!project || !*project) return Fail(NotFound("项目不存在"));
    auto user = db::First<model::User>(c, db_, "id = ?", {user_id});
    if (!user || !*user) return Fail(NotFound("用户不存在"));
    auto role = db::First<model::Role>(c, db_, "id = ?", {role_id});
    if (!role || !*role) return Fail(NotFound("角色不存在"));
    ProjectMember m;
    m.ProjectID = project_id;
    m.UserID = user_id;
    m.RoleID = role_id;
    m.AddedBy = added_by;
    // A row that collides with a stored one is skipped and still counts as success. Adding a
    // member again therefore does not change the role or the AddedBy already stored.
    if (auto st = db::InsertOrIgnore(c, db_, m); !st) return Fail(Internal("添加项目成员失败", st.error()));
    return {};
  }

  Result<std::vector<ProjectMember>> ListProjectMembers(const ctx::Context& c, uint64_t project_id) override {
    auto rows = db::Find<ProjectMember>(c, db_, "project_id = ?", {project_id}, {.order_by = "id"});
    if (!rows) return Fail(Internal("查询项目成员失败", rows.error()));
    return std::move(*rows);
  }

  Status RemoveProjectMember(const ctx::Context& c, uint64_t member_id) override {
    auto row = db::First<ProjectMember>(c, db_, "id = ?", {member_id});
    if (!row || !*row) return Fail(NotFound("项目成员不存在"));
    auto n = db::Delete<ProjectMember>(c, db_, "id = ?", {member_id});
    if (!n) return Fail(Internal("移除项目成员失败", n.error()));
    // Another removal took it between the read and the delete.
    if (*n == 0) return Fail(NotFound("项目成员不存在"));
    return {};
  }

  // ---- audit trail
  Result<AuditPage> ListAuditLogs(const ctx::Context& c, const AuditFilter& filter, int page,
                                  int page_size) override {
    // Out-of-range values are corrected and not refused: page 0 with 1000 rows becomes page 1 with
    // 500, and a size of 0 becomes 20.
    if (page_size < 1) page_size = 20;
    if (page_size > 500) page_size = 500;
    if (page < 1) page = 1;
    // The count and the page use the same condition and values, so the total describes the list
    // that is being paged.
    const auto [where, args] = applyAuditFilter(filter);
    AuditPage out;
    auto n = db::Count<DorvaneAuditLog>(c, db_, where, args);
    if (!n) return Fail(Internal("统计审计日志失败", n.error()));
    out.total = *n;
    auto rows = db::Find<DorvaneAuditLog>(
        c, db_, where, args,
        {.order_by = "id DESC", .limit = page_size, .offset = static_cast<int64_t>(page - 1) * page_size});
    if (!rows) return Fail(Internal("查询审计日志失败", rows.error()));
    out.items = std::move(*rows);
    return out;
  }

  Result<AuditSummary> AuditSummaryOf(const ctx::Context& c, const AuditFilter& filter) override {
    const auto [where, args] = applyAuditFilter(filter);
    AuditSummary out;
    auto total = db::Count<DorvaneAuditLog>(c, db_, where, args);
    if (!total) return Fail(Internal("统计审计日志总数失败", total.error()));
    out.Total = *total;
    // The column goes into the SQL as plain text, so it has to be a fixed name from this code and
    // never request input. The filter's values stay bound through args.
    auto group = [&](const char* column, std::map<std::string, int64_t>& into, const char* detail) -> Status {
      // The condition follows WHERE directly, so applyAuditFilter has to give a valid one even for
      // an empty filter; an empty text would make the statement invalid.
      auto rows = db_.Query(c, fmt::format("SELECT {0}, COUNT(*) FROM dorvane_audit_logs WHERE {1} GROUP BY {0}",
                                           column, where),
                            args);
      if (!rows) return Fail(Internal(detail, rows.error()));
      for (const auto& row : *rows) {
        auto count = db::ToInt(row[1]);
        if (!count) return Fail(Internal(detail, count.error()));
        into[std::string(row.Text(0))] = *count;
      }
      return {};
    };
    VT_CHECK(group("result", out.ByResult, "统计审计结果分布失败"));
    VT_CHECK(group("action", out.ByAction, "统计审计动作分布失败"));
    // A copy, because the time is added at the end to match the "?" that follows the filter's own
    // marks.
    db::Args recent = args;
    recent.emplace_back(Time(Clock::now() - std::chrono::hours(24)));
    // The parentheses keep the time limit on the whole filter; without them an OR inside it would
    // let older rows into the count.
    auto last = db::Count<DorvaneAuditLog>(c, db_, "(" + where + ") AND timestamp >= ?", recent);
    if (!last) return Fail(Internal("统计近 24 小时审计失败", last.error()));
    out.Last24h = *last;
    return out;
  }

 private:
  // True for the one request that writes the key's last use in a second.
  bool claimTouch(uint64_t key_id, const std::optional<Time>& stored, Time now) {
    // The stored time is tested first, without the lock. It may come from a cached row and be too
    // old, so passing here is not enough and the table below decides.
    if (stored && now - *stored < std::chrono::seconds(1)) return false;
    std::lock_guard lock(touch_mu_);
    // A key not seen before gets the epoch as its last time, so its first use passes the test
    // below.
    Time& last = touched_[key_id];
    if (now - last < std::chrono::seconds(1)) return false;
    // Set under the lock and before the write itself, so of two simultaneous requests only one
    // goes on to the database. After a write at 5.0 seconds, a request at 5.4 is turned down and
    // one at 6.0 may write again.
    last = now;
    return true;
  }

  // The row of the key with the digest, its permission list read.
  Result<std::shared_ptr<const keyRow>> readKey(const ctx::Context& c, const std::string& digest) {
    auto row = db::First<APIKey>(c, db_, "key_hash = ?", {digest});
    // A failed read and an unknown digest give the same 401, so the answer does not show which it
    // was.
    if (!row || !*row) return Fail(Coded("AUTH_ERROR", 401, "无效的 API Key"));
    const APIKey& k = **row;
    auto out = std::make_shared<keyRow>();
    out->id = k.ID;
    out->user_id = k.UserID;
    out->expires_at = k.ExpiresAt;
    out->last_used_at = k.LastUsedAt;
    if (!text::TrimSpace(k.Permissions).empty()) {
      auto parsed = json::Parse(k.Permissions);
      bool ok = parsed && parsed->is_array();
      if (ok) {
        for (const auto& v : *parsed) ok = ok && v.is_string();
      }
      if (ok) {
        for (const auto& v : *parsed) out->permissions.push_back(v.get<std::string>());
      } else {
        logger_.Warn(c, "解析 API Key 权限失败，按继承用户角色处理",
                     {{"error", parsed ? std::string("not an array of texts") : ErrorText(parsed.error())}});
      }
    }
    return std::shared_ptr<const keyRow>(std::move(out));
  }

  // The permissions of the user's stored roles; a user id that names no
  // stored user has none (never those of a user of the same name). Kept
  // until identity state changes.
  Result<std::vector<std::string>> resolvePermissions(const ctx::Context& c, const std::string& user_id) {
    if (user_id.empty()) return std::vector<std::string>{};
    const uint64_t version = repository::IdentityVersion();
    if (auto hit = userPerms_.Get(user_id, [&](uint64_t read) { return read == version; })) return *hit;
    VT_TRY(auto perms, readPermissions(c, user_id));
    // The cache gets its own copy, as the caller receives a list that it may change or move from.
    userPerms_.Put(user_id, version, std::make_shared<const std::vector<std::string>>(perms));
    return perms;
  }

  Result<std::vector<std::string>> readPermissions(const ctx::Context& c, const std::string& user_id) {
    auto links = db_.Query(c, "SELECT role_id FROM user_roles WHERE user_id = ?", {user_id});
    if (!links) return Fail(Internal("查询用户角色失败", links.error()));
    db::List role_ids;
    // A user without roles leaves this list empty, and permissionsOfRoles then answers without a
    // query.
    for (const auto& row : *links) role_ids.push_back(row[0]);
    return permissionsOfRoles(c, std::move(role_ids));
  }

  // Kept until identity state changes, by the names.
  Result<std::vector<std::string>> permissionsOfRolesNamed(const ctx::Context& c,
                                                           const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<std::string>{};
    std::string key;
    // Each name is written as a quoted JSON text so that different lists cannot share a key: ab, c
    // and a, bc would both join to abc, but quoted they differ. The order counts, so the same
    // names in another order make a second entry with the same answer.
    for (const auto& n : names) key += json::Write(Json(n));
    const uint64_t version = repository::IdentityVersion();
    if (auto hit = namedPerms_.Get(key, [&](uint64_t read) { return read == version; })) return *hit;
    VT_TRY(auto perms, readPermissionsOfRolesNamed(c, names));
    namedPerms_.Put(key, version, std::make_shared<const std::vector<std::string>>(perms));
    return perms;
  }

  Result<std::vector<std::string>> readPermissionsOfRolesNamed(const ctx::Context& c,
                                                               const std::vector<std::string>& names) {
    db::List wanted;
    for (const auto& n : names) wanted.push_back(n);
    // A name without a stored role simply adds no id; it is not an error.
    auto found = db_.Query(c, "SELECT id FROM roles WHERE role_name IN ?", {wanted});
    if (!found) return Fail(Internal("查询角色失败", found.error()));
    db::List role_ids;
    for (const auto& row : *found) role_ids.push_back(row[0]);
    return permissionsOfRoles(c, std::move(role_ids));
  }

  Result<std::vector<std::string>> permissionsOfRoles(const ctx::Context& c, db::List role_ids) {
    if (role_ids.empty()) return std::vector<std::string>{};
    auto rows = db_.Query(c,
                          "SELECT roles.id, role_permissions.permission_type, role_permissions.resource_name "
                          "FROM roles LEFT JOIN role_permissions ON role_permissions.role_id = roles.id "
                          "WHERE roles.id IN ? ORDER BY roles.id, role_permissions.id",
                          {role_ids});
    if (!rows) return Fail(Internal("查询角色权限失败", rows.error()));
    std::vector<std::string> out;
    for (const auto& row : *rows) {
      // The LEFT JOIN returns a role without grants as a row whose type is null, which is skipped
      // here together with grants of other types.
      if (row.IsNull(1) || row.Text(1) != kActionAccess) continue;
      std::string perm(row.Text(2));
      if (perm.empty()) continue;
      // The super permission covers everything else, so it replaces the whole list.
      // PermissionMatch accepts it for any requirement, and Authenticate sets IsSuper from it.
      if (perm == kSuperPermission) return std::vector<std::string>{std::string(kSuperPermission)};
      out.push_back(std::move(perm));
    }
    // Two roles may grant the same permission; it is listed once, at its first place in role
    // order.
    return dedupe(std::move(out));
  }

  db::Database db_;
  TokenParser parseToken_;
  log::Logger logger_;
  std::shared_ptr<auth::UserStateCache> states_;
  std::function<Time()> now_;
  stampedCache<uint64_t, std::vector<std::string>> userPerms_;   // by user id
  stampedCache<uint64_t, std::vector<std::string>> namedPerms_;  // by role names
  stampedCache<keyStamp, keyRow> keys_;                          // by digest
  // Only ever goes up, and only in this process. ValidateAPIKey compares it for equality, so its
  // value has no meaning beyond having changed.
  std::atomic<uint64_t> revocations_{0};
  std::mutex touch_mu_;
  // Kept apart from the cached rows because it has to know of a write at once, while a cached row
  // still shows the earlier last use.
  std::unordered_map<uint64_t, Time> touched_;  // key id -> last write of its last use
};

}  // namespace

// The logger falls back to the default one here; a missing state cache and an empty clock are
// replaced in the constructor.
std::shared_ptr<AccessService> NewAccessService(db::Database db, TokenParser parse, std::optional<log::Logger> logger,
                                                std::shared_ptr<auth::UserStateCache> states,
                                                std::function<Time()> now) {
  return std::make_shared<accessService>(std::move(db), std::move(parse), logger ? *logger : log::Default(),
                                         std::move(states), std::move(now));
}

}  // namespace vantri::dorvane::access
