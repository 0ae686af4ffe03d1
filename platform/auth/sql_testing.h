// In-memory stores for the tests of the SQL and PII operations: rows kept in
// maps, any lookup can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/log/log.h"

namespace vantri::auth {

// Returned by the repository methods these fakes leave out. It is an error rather than an empty
// result, so an operation that starts to call such a method gets this text instead of what would
// look like a store without rows.
inline Error NotUsed() { return NewError("not used by these tests"); }

// Reads the numeric alternative of a key. A key that holds another alternative gives 0, so it
// looks up id 0 and would find a policy that a test had stored under 0.
inline uint64_t IdOf(const Key& key) { return std::holds_alternative<uint64_t>(key) ? std::get<uint64_t>(key) : 0; }

class FakeUserRoles final : public UserRoleRepository {
 public:
  // Kept in the order they were added, duplicates included; GetByUserID returns matches in that
  // order.
  std::vector<model::UserRole> links;
  // When set, GetByUserID answers with this error before it looks at the links; while empty, the
  // lookup succeeds.
  Error fail;

  Status Create(const ctx::Context&, model::UserRole&) override { return Fail(NotUsed()); }
  Status Delete(const ctx::Context&, const Key&) override { return Fail(NotUsed()); }
  Result<std::optional<model::UserRole>> GetByID(const ctx::Context&, const Key&) override { return Fail(NotUsed()); }
  Result<std::vector<model::UserRole>> GetByRoleID(const ctx::Context&, uint64_t) override { return Fail(NotUsed()); }
  Result<std::vector<model::UserRole>> GetByUserID(const ctx::Context&, const std::string& user_id) override {
    if (fail) return Fail(fail);
    // A user without links gets an empty list and success, not an error.
    std::vector<model::UserRole> out;
    for (const auto& l : links) {
      if (l.UserID == user_id) out.push_back(l);
    }
    return out;
  }
  Result<std::optional<model::UserRole>> GetByUserIDAndRoleID(const ctx::Context&, const std::string&,
                                                              uint64_t) override {
    return Fail(NotUsed());
  }
  Result<std::vector<model::UserRole>> List(const ctx::Context&, int, int) override { return Fail(NotUsed()); }
  Status Update(const ctx::Context&, model::UserRole&) override { return Fail(NotUsed()); }
};

class FakeRoles final : public RoleRepository {
 public:
  std::map<uint64_t, model::Role> rows;

  Status Create(const ctx::Context&, model::Role&) override { return Fail(NotUsed()); }
  Status Delete(const ctx::Context&, uint64_t) override { return Fail(NotUsed()); }
  Result<std::optional<model::Role>> GetByID(const ctx::Context&, uint64_t id) override {
    auto it = rows.find(id);
    // An unknown id is a success that holds no role, as for a link whose role has no row. Callers
    // therefore have two things to check: the result, then the optional inside it.
    if (it == rows.end()) return std::optional<model::Role>();
    return std::optional<model::Role>(it->second);
  }
  Result<std::optional<model::Role>> GetByName(const ctx::Context&, const std::string&) override {
    return Fail(NotUsed());
  }
  Result<std::vector<model::Role>> List(const ctx::Context&, int, int) override { return Fail(NotUsed()); }
  Status Update(const ctx::Context&, model::Role&) override { return Fail(NotUsed()); }
};

class FakeRolePermissions final : public RolePermissionRepository {
 public:
  // One list for whichever user is asked about: the lookup ignores the user id.
  std::vector<std::string> allowed;
  Error fail;

  Status Create(const ctx::Context&, model::RolePermission&) override { return Fail(NotUsed()); }
  Status Delete(const ctx::Context&, const Key&) override { return Fail(NotUsed()); }
  Result<std::vector<std::string>> GetAllowedColumnsByUserID(const ctx::Context&, const std::string&) override {
    if (fail) return Fail(fail);
    return allowed;
  }
  Result<std::optional<model::RolePermission>> GetByID(const ctx::Context&, const Key&) override {
    return Fail(NotUsed());
  }
  Result<std::vector<model::RolePermission>> List(const ctx::Context&, int, int) override { return Fail(NotUsed()); }
  Status Update(const ctx::Context&, model::RolePermission&) override { return Fail(NotUsed()); }
};

// Policies by id; ids in `failing` fail to read.
template <class Policy>
class FakePolicies final : public PolicyRepository<Policy> {
 public:
  std::map<uint64_t, Policy> rows;
  // Checked before `rows`, so an id listed here fails whether or not it has a policy, and other
  // ids keep working. A test can so break one policy among several of the same role.
  std::set<uint64_t> failing;

  Status Create(const ctx::Context&, Policy&) override { return Fail(NotUsed()); }
  Status Delete(const ctx::Context&, const Key&) override { return Fail(NotUsed()); }
  Result<std::optional<Policy>> GetByID(const ctx::Context&, const Key& key) override {
    uint64_t id = IdOf(key);
    if (failing.contains(id)) return Fail(NewError("policy store down"));
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<Policy>();
    return std::optional<Policy>(it->second);
  }
  Result<std::vector<Policy>> List(const ctx::Context&, int, int) override { return Fail(NotUsed()); }
  Status Update(const ctx::Context&, Policy&) override { return Fail(NotUsed()); }
};

// Links by role id; roles in `failing` fail to read.
template <class Link>
class FakeLinks final : public RolePolicyLinkRepository<Link> {
 public:
  // The map key decides which role a link belongs to; the role id stored inside the link is not
  // looked at here.
  std::map<uint64_t, std::vector<Link>> by_role;
  std::set<uint64_t> failing;

  Status Create(const ctx::Context&, Link&) override { return Fail(NotUsed()); }
  Status Delete(const ctx::Context&, const Key&) override { return Fail(NotUsed()); }
  Result<std::optional<Link>> GetByID(const ctx::Context&, const Key&) override { return Fail(NotUsed()); }
  Result<std::vector<Link>> List(const ctx::Context&, int, int) override { return Fail(NotUsed()); }
  Status Update(const ctx::Context&, Link&) override { return Fail(NotUsed()); }
  Result<std::vector<Link>> GetByRoleID(const ctx::Context&, uint64_t role_id) override {
    if (failing.contains(role_id)) return Fail(NewError("link store down"));
    // Uses find rather than operator[], so asking about an unknown role adds no entry to the map.
    // Such a role has an empty list of links, which is a success.
    auto it = by_role.find(role_id);
    return it == by_role.end() ? std::vector<Link>{} : it->second;
  }
};

class FakeSettings final : public SettingRepository {
 public:
  // The store holds at most one setting. GetByKey returns it only when its SettingKey equals the
  // key asked for; another key gives an empty optional.
  std::optional<model::Setting> setting;
  Error fail;

  // Counts the GetByKey calls so far, so a test can tell a fresh read of the store from an answer
  // kept elsewhere.
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  Status Create(const ctx::Context&, model::Setting&) override { return Fail(NotUsed()); }
  Status Delete(const ctx::Context&, uint64_t) override { return Fail(NotUsed()); }
  Result<std::optional<model::Setting>> GetByID(const ctx::Context&, uint64_t) override { return Fail(NotUsed()); }
  Result<std::optional<model::Setting>> GetByKey(const ctx::Context&, const std::string& key) override {
    // Guards the counter against concurrent reads. Tests assign `setting` and `fail` directly,
    // without this lock, so they must do so while no other thread reads.
    std::lock_guard lock(mu_);
    // Counted before the outcome is known: failed reads and reads of an absent key count too.
    ++reads_;
    if (fail) return Fail(fail);
    if (setting && setting->SettingKey == key) return setting;
    return std::optional<model::Setting>();
  }
  Result<std::vector<model::Setting>> List(const ctx::Context&, int, int) override { return Fail(NotUsed()); }
  Status Update(const ctx::Context&, model::Setting&) override { return Fail(NotUsed()); }

 private:
  mutable std::mutex mu_;
  int reads_ = 0;
};

// A service over the fakes, with a memory log. Without `column_stores` the
// service has no column-level policy stores, as in most products.
struct SqlStores {
  // Shared pointers let the test and the service hold the same objects: a row added or a failure
  // switched on after Service() reaches the stores that the service already uses.
  std::shared_ptr<FakeUserRoles> user_roles = std::make_shared<FakeUserRoles>();
  std::shared_ptr<FakeRoles> roles = std::make_shared<FakeRoles>();
  std::shared_ptr<FakeRolePermissions> permissions = std::make_shared<FakeRolePermissions>();
  std::shared_ptr<FakePolicies<model::RowLevelSecurityPolicy>> rls =
      std::make_shared<FakePolicies<model::RowLevelSecurityPolicy>>();
  std::shared_ptr<FakeLinks<model::RoleRLSPolicy>> role_rls = std::make_shared<FakeLinks<model::RoleRLSPolicy>>();
  std::shared_ptr<FakePolicies<model::ColumnLevelSecurityPolicy>> cls =
      std::make_shared<FakePolicies<model::ColumnLevelSecurityPolicy>>();
  std::shared_ptr<FakeLinks<model::RoleCLSPolicy>> role_cls = std::make_shared<FakeLinks<model::RoleCLSPolicy>>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

  // Can be called more than once: the services then share stores and log, but each has its own
  // config, so one test can compare database types over the same rows.
  std::shared_ptr<securityService> Service(bool column_stores = true, std::string database_type = "postgres") {
    auto cfg = std::make_shared<config::Config>();
    cfg->Database.Type = std::move(database_type);
    // The two column-level stores are passed or left null together. With column_stores false,
    // whatever AddColumnPolicy stored stays out of the service's reach.
    return std::make_shared<securityService>(
        nullptr, roles, user_roles, permissions, rls, role_rls, settings, column_stores ? cls : nullptr,
        column_stores ? role_cls : nullptr, nullptr, cfg, log::Logger(sink));
  }

  // Links the user to a role of that id and name.
  void Grant(const std::string& user_id, uint64_t role_id, const std::string& role_name) {
    // Granting an existing role id replaces its row, so the last name given holds for the users
    // linked earlier as well. The link below is appended each time: granting the same role twice
    // leaves two links.
    roles->rows[role_id] = model::Role{.ID = role_id, .RoleName = role_name};
    model::UserRole link;
    link.UserID = user_id;
    link.RoleID = role_id;
    user_roles->links.push_back(link);
  }
  // Stores the policy and links it to the role. AddRowPolicy(1, 7, rule) makes policy "p7" for
  // role 1; LinkRowPolicy(2, 7) then shares it with role 2. Reusing a policy id replaces the
  // policy for the roles already linked to it. Without `table`, TargetTable stays empty.
  void AddRowPolicy(uint64_t role_id, uint64_t policy_id, const std::string& rule, const std::string& table = "") {
    model::RowLevelSecurityPolicy p;
    p.ID = policy_id;
    p.PolicyName = "p" + std::to_string(policy_id);
    p.TargetTable = table;
    p.PolicyRule = rule;
    rls->rows[policy_id] = p;
    LinkRowPolicy(role_id, policy_id);
  }
  // Does not check that the policy exists. Linking an id without a row sets up a dangling link,
  // for which the policy lookup returns an empty optional.
  void LinkRowPolicy(uint64_t role_id, uint64_t policy_id) {
    model::RoleRLSPolicy link;
    link.RoleID = role_id;
    link.RowLevelSecurityPolicyID = policy_id;
    role_rls->by_role[role_id].push_back(link);
  }
  // The column-level counterpart of AddRowPolicy, naming its policies "c7" and so on. The two
  // kinds live in separate maps, so the same policy id can be used for both. Without `mask`,
  // MaskConfig stays unset.
  void AddColumnPolicy(uint64_t role_id, uint64_t policy_id, const std::string& column, const std::string& action,
                       std::optional<std::string> mask = std::nullopt) {
    model::ColumnLevelSecurityPolicy p;
    p.ID = policy_id;
    p.PolicyName = "c" + std::to_string(policy_id);
    p.ColumnName = column;
    p.Action = action;
    p.MaskConfig = std::move(mask);
    cls->rows[policy_id] = p;
    model::RoleCLSPolicy link;
    link.RoleID = role_id;
    link.ColumnLevelSecurityPolicyID = policy_id;
    role_cls->by_role[role_id].push_back(link);
  }

  // The messages logged so far at `level`.
  std::vector<std::string> Messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) {
      // Matches the level exactly: asking for one level does not include more severe ones. The
      // result keeps the order of the sink's records and drops their other fields.
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
};

}  // namespace vantri::auth
