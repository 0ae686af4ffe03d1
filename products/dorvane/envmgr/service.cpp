/*
 * Holds the rules for managing environments and their agents on top of the repositories. Requests
 * are checked first, then missing rows, name clashes and refused status moves are turned into
 * coded errors, while other database errors pass through. An agent is created with the hash of a
 * token, later registers by presenting that token, and each registration also counts as a
 * heartbeat of its environment. Connection tests, restarts and upgrades are not carried out here
 * but queued as task rows. Rows may change between a read and a write, so the writes that depend
 * on an earlier status repeat it as a condition.
 */
#include "products/dorvane/envmgr/service.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <utility>

#include "platform/crypto/digest.h"
#include "platform/crypto/hex.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/scope/scope.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::envmgr {

namespace {

// Part of the token itself: it is hashed together with the random digits, so an agent must present
// it too.
constexpr std::string_view kTokenPrefix = "envt_";

Error Coded(std::string_view code, int status, std::string detail) {
  return access::Coded(code, status, std::move(detail));
}
Error Invalid(std::string detail) { return access::InvalidRequest(std::move(detail)); }
Error EnvNotFound(uint64_t id) { return access::NotFound(fmt::format("environment {} not found", id)); }
Error AgentNotFound(uint64_t id) { return access::NotFound(fmt::format("agent {} not found", id)); }
// Used for agent name clashes as well as for environments.
Error Conflict(std::string detail) { return Coded("ENVIRONMENT_CONFLICT", 409, std::move(detail)); }
// Covers both a token that does not match and an agent that has been revoked.
Error TokenInvalid(std::string detail) { return Coded("AGENT_TOKEN_INVALID", 403, std::move(detail)); }

Clock SystemClock() {
  // Handed out as a callable, so the time is read at each use and not when the service is built.
  return [] { return text::Now(); };
}

// A text of Go's %q form.
std::string Q(std::string_view s) { return text::Quote(s); }

// Whether a task payload names the environment as an unsigned number.
bool PayloadNamesEnvironment(const JSON& payload, uint64_t env_id) {
  if (payload.Empty()) return false;
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // below rejects. One broken payload therefore cannot abort the delete that calls this.
  Json doc = Json::parse(payload.Raw(), nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("environment_id");
  // The type is tested before the value is taken: for environment 7 only the number 7 matches, not
  // "7", -7 or 7.0.
  return it != doc.end() && it->is_number_unsigned() && it->get<uint64_t>() == env_id;
}

Result<std::map<std::string, int64_t>> CountBy(const ctx::Context& c, const db::Database& db, const char* column,
                                               uint64_t project_id) {
  // A column name cannot be a bound value, so it is put into the text. Pass only fixed names, as
  // Summary does with "type" and "status".
  std::string sql = fmt::format("SELECT {}, COUNT(*) AS cnt FROM environments", column);
  db::Args args;
  // Project 0 leaves out the filter and counts the environments of all projects.
  if (project_id != 0) {
    sql += " WHERE project_id = ?";
    args.emplace_back(project_id);
  }
  sql += fmt::format(" GROUP BY {}", column);
  VT_TRY(auto rows, db.Query(c, sql, args));
  std::map<std::string, int64_t> out;
  for (const auto& row : rows) {
    VT_TRY(auto key, db::IsNull(row[0]) ? Result<std::string>(std::string()) : db::ToText(row[0]));
    VT_TRY(auto n, db::ToInt(row[1]));
    out[key] = n;
  }
  return out;
}

}  // namespace

// ---- tokens

Result<BootstrapToken> GenerateBootstrapToken() {
  // 16 random bytes give 32 hex digits, so with the five-character prefix a token is 37 characters
  // long.
  std::array<std::uint8_t, 16> raw{};
  // The buffer starts as zeros, so going on after a failure would hand out a predictable token.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Fail(NewError("随机数生成失败"));
  BootstrapToken t;
  t.Plain = std::string(kTokenPrefix) + crypto::EncodeHex(std::span<const std::uint8_t>(raw.data(), raw.size()));
  t.Hash = HashToken(t.Plain);
  return t;
}

// Stored hashes are compared with fresh results of this function, so changing the digest or its
// text form would lock out every agent already created.
std::string HashToken(std::string_view plain) { return crypto::Sha256Hex(plain); }

bool VerifyAgentToken(std::string_view plain, std::string_view expected_hash) {
  const std::string got = HashToken(plain);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // An empty stored hash ends here and matches no token.
  if (got.size() != expected_hash.size()) return false;
  // Takes the same time wherever the first difference lies, unlike a plain string comparison.
  return CRYPTO_memcmp(got.data(), expected_hash.data(), got.size()) == 0;
}

// ---- environments

Json ToJson(const EnvironmentSummary& s) {
  // Starting from object() makes a summary without environments show {} for both maps instead of
  // null.
  Json by_type = Json::object(), by_status = Json::object();
  for (const auto& [k, v] : s.ByType) by_type[k] = v;
  for (const auto& [k, v] : s.ByStatus) by_status[k] = v;
  return Json{{"total", s.Total}, {"by_type", std::move(by_type)}, {"by_status", std::move(by_status)}};
}

EnvironmentService::EnvironmentService(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                                       std::shared_ptr<AgentRepository> agents,
                                       std::shared_ptr<AgentTaskRepository> tasks)
    : db_(std::move(db)),
      envs_(std::move(envs)),
      agents_(std::move(agents)),
      tasks_(std::move(tasks)),
      now_(SystemClock()) {}

// Turns "no row" into NOT_FOUND for the callers that need the environment to exist; a database
// error leaves one line earlier, unchanged.
Result<Environment> EnvironmentService::mustGet(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto env, envs_->GetByID(c, id));
  if (!env) return Fail(EnvNotFound(id));
  return std::move(*env);
}

Result<Environment> EnvironmentService::Create(const ctx::Context& c, const CreateEnvironmentRequest* req) const {
  if (!req) return Fail(Invalid("创建环境请求不能为空"));
  // The trimmed name is the one checked, looked up and stored, so " prod " and "prod" count as the
  // same environment.
  const std::string name(text::TrimSpace(req->Name));
  if (name.empty()) return Fail(Invalid("环境名称不能为空"));
  VT_CHECK(scope::checkProjectExists(c, db_, req->ProjectID));
  // The default has to be filled in before the check, because an empty type is not valid.
  const std::string type = req->Type.empty() ? std::string(kDefaultEnvType) : req->Type;
  if (!validEnvType(type)) return Fail(Invalid(fmt::format("非法环境类型 {}", Q(type))));
  // Catches the usual duplicate before any write. It cannot rule out a second request that inserts
  // the same name right after this read.
  VT_TRY(auto existing, envs_->FindByProjectAndName(c, req->ProjectID, name));
  if (existing) return Fail(Conflict(fmt::format("项目 {} 下环境 {} 已存在", req->ProjectID, Q(name))));
  Environment env;
  env.ProjectID = req->ProjectID;
  env.Name = name;
  env.DisplayName = req->DisplayName;
  env.Type = type;
  env.Provider = req->Provider;
  env.Region = req->Region;
  env.Labels = req->Labels;
  env.Config = req->Config;
  env.Status = kEnvRegistering;
  if (auto st = envs_->Create(c, env); !st) {
    // That second request meets the unique index here and gets the same conflict code as an early
    // duplicate.
    if (repository::IsDuplicateKey(st.error())) return Fail(Conflict(fmt::format("环境名称 {} 已存在", Q(name))));
    return Fail(st.error());
  }
  return env;
}

Result<Environment> EnvironmentService::Get(const ctx::Context& c, uint64_t id) const { return mustGet(c, id); }

Result<std::vector<Environment>> EnvironmentService::List(const ctx::Context& c, uint64_t project_id) const {
  // Project 0 asks for the environments of all projects.
  if (project_id == 0) return envs_->List(c, 0, 0);
  return envs_->ListByProject(c, project_id);
}

Result<Environment> EnvironmentService::Update(const ctx::Context& c, uint64_t id,
                                               const UpdateEnvironmentRequest* req) const {
  if (!req) return Fail(Invalid("更新环境请求不能为空"));
  // Kept unchanged as the baseline: UpdateChanged is given both records, and the status check
  // below is made against this one.
  VT_TRY(const Environment read, mustGet(c, id));
  Environment env = read;
  // An empty text means "leave as it is", so these fields can be replaced but not cleared. Labels
  // and Config are optional values, so one that is present replaces the old document whatever it
  // contains.
  if (!req->DisplayName.empty()) env.DisplayName = req->DisplayName;
  if (!req->Type.empty()) {
    if (!validEnvType(req->Type)) return Fail(Invalid(fmt::format("非法环境类型 {}", Q(req->Type))));
    env.Type = req->Type;
  }
  if (!req->Provider.empty()) env.Provider = req->Provider;
  if (!req->Region.empty()) env.Region = req->Region;
  if (req->Labels) env.Labels = *req->Labels;
  if (req->Config) env.Config = *req->Config;
  // Repeating the current status is no move: "online" sent for an online environment skips the
  // transition table and the status condition.
  const bool moves = req->Status && !req->Status->empty() && *req->Status != read.Status;
  if (moves) {
    if (!validEnvTransition(read.Status, *req->Status))
      return Fail(Coded("INVALID_STATE_TRANSITION", 409, fmt::format("非法状态转移 {} → {}", read.Status, *req->Status)));
    env.Status = *req->Status;
  }
  // The changed columns alone; a status change only from the status it was
  // judged on.
  VT_TRY(bool found, moves ? store::UpdateChanged(c, db_, read, env, "status = ?", {read.Status})
                           : store::UpdateChanged(c, db_, read, env));
  if (!found) {
    // Tells a deleted row from one whose status changed meanwhile. If "online" was read,
    // "degraded" asked for and the row has since become "offline", the error names the move from
    // offline to degraded.
    VT_TRY(auto now_env, mustGet(c, id));  // gone: its NOT_FOUND
    return Fail(Coded("INVALID_STATE_TRANSITION", 409, fmt::format("非法状态转移 {} → {}", now_env.Status, env.Status)));
  }
  return env;
}

Status EnvironmentService::Delete(const ctx::Context& c, uint64_t id) const {
  // One transaction, so the environment does not go without its agents and tasks, nor they without
  // it.
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // Works on tx directly, because the repositories run on their own database handle and not on
    // this transaction.
    VT_TRY(auto env, db::First<Environment>(c, tx, "id = ?", {id}));
    if (!env) return Fail(EnvNotFound(id));
    // The agents' tasks, then the agents.
    VT_TRY(auto n_tasks,
           db::Delete<AgentTask>(c, tx, "agent_id IN (SELECT id FROM env_agents WHERE environment_id = ?)", {id}));
    // Must follow the delete of the tasks, whose subquery finds them through these agent rows.
    VT_TRY(auto n_agents, db::Delete<Agent>(c, tx, "environment_id = ?", {id}));
    (void)n_tasks;
    (void)n_agents;
    // TestConnection queues a task with agent id 0 when no agent is active. Such a task is tied to
    // its environment only by the payload, so all of them are loaded and sorted out here.
    VT_TRY(auto unbound, db::Find<AgentTask>(c, tx, "agent_id = ?", {uint64_t{0}}));
    for (const auto& t : unbound) {
      if (!PayloadNamesEnvironment(t.Payload, id)) continue;
      VT_TRY(auto n, db::Delete<AgentTask>(c, tx, "id = ?", {t.ID}));
      (void)n;
    }
    VT_TRY(auto n, db::Delete<Environment>(c, tx, "id = ?", {id}));
    (void)n;
    return {};
  });
}

Result<AgentTask> EnvironmentService::TestConnection(const ctx::Context& c, uint64_t environment_id) const {
  VT_TRY(auto env, mustGet(c, environment_id));
  VT_TRY(auto agents, agents_->ListByEnvironment(c, environment_id));
  // Stays 0 when no agent is active; the task is queued all the same, bound to none.
  uint64_t agent_id = 0;
  // The list is in ascending id order, so the active agent with the lowest id is taken: of 3
  // pending, 5 active and 8 active it is 5.
  for (const auto& a : agents) {
    if (a.Status == kAgentActive) {
      agent_id = a.ID;
      break;
    }
  }
  // Delete recognises an unbound task by "environment_id" as an unsigned number, so keep this key
  // and its type in step with PayloadNamesEnvironment.
  Json payload{{"environment_id", env.ID},
               {"environment_name", env.Name},
               {"probe", "connectivity"},
               {"requested_at", text::FormatRFC3339(now_())}};
  return QueueAgentTask(c, *tasks_, agent_id, "health_check", payload);
}

Result<EnvironmentSummary> EnvironmentService::Summary(const ctx::Context& c, uint64_t project_id) const {
  EnvironmentSummary s;
  // The total follows the same rule as CountBy: one project's environments, or those of all
  // projects for 0.
  if (project_id != 0) {
    VT_TRY(s.Total, db::Count<Environment>(c, db_, "project_id = ?", {project_id}));
  } else {
    VT_TRY(s.Total, db::Count<Environment>(c, db_, ""));
  }
  VT_TRY(s.ByType, CountBy(c, db_, "type", project_id));
  VT_TRY(s.ByStatus, CountBy(c, db_, "status", project_id));
  return s;
}

// ---- agents

AgentManager::AgentManager(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                           std::shared_ptr<AgentRepository> agents, std::shared_ptr<AgentTaskRepository> tasks)
    : db_(std::move(db)),
      envs_(std::move(envs)),
      agents_(std::move(agents)),
      tasks_(std::move(tasks)),
      now_(SystemClock()) {}

Result<Agent> AgentManager::mustGetAgent(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto a, agents_->GetByID(c, id));
  if (!a) return Fail(AgentNotFound(id));
  return std::move(*a);
}

Result<Agent> AgentManager::CreateAgentWithToken(const ctx::Context& c, uint64_t environment_id,
                                                 const std::string& name, const std::string& plain) const {
  const std::string trimmed(text::TrimSpace(name));
  if (trimmed.empty()) return Fail(Invalid("Agent 名称不能为空"));
  // Trimming serves only this test. The hash is taken from the token as given, so blanks around it
  // are part of what the agent must present.
  if (text::TrimSpace(plain).empty()) return Fail(Invalid("Agent Token 不能为空"));
  VT_TRY(auto env, envs_->GetByID(c, environment_id));
  if (!env) return Fail(EnvNotFound(environment_id));
  // Looks across all environments, because an agent registers by its name alone.
  VT_TRY(auto existing, agents_->GetByName(c, trimmed));
  if (existing) return Fail(Conflict(fmt::format("Agent {} 已存在", Q(trimmed))));
  Agent a;
  a.Name = trimmed;
  a.EnvironmentID = environment_id;
  // Only the hash is kept. The returned record does not hold the plain token, so the caller has to
  // pass it on.
  a.TokenHash = HashToken(plain);
  a.Status = kAgentPending;
  if (auto st = agents_->Create(c, a); !st) {
    if (repository::IsDuplicateKey(st.error())) return Fail(Conflict(fmt::format("Agent 名称 {} 已存在", Q(trimmed))));
    return Fail(st.error());
  }
  return a;
}

// Answers the agent and a status side by side. A refusal carries no agent; an agent together with
// an error means that it was marked active but the environment's heartbeat could not be written.
AgentManager::Registration AgentManager::RegisterAgent(const ctx::Context& c, const std::string& agent_name,
                                                       const std::string& plain_token, const std::string& ip) const {
  auto found = agents_->GetByName(c, agent_name);
  if (!found) return {std::nullopt, Fail(found.error())};
  if (!*found) return {std::nullopt, Fail(access::NotFound(fmt::format("agent {} not found", Q(agent_name))))};
  Agent a = std::move(**found);
  // Built once because two places answer it: the check on the row as read, and the write that
  // finds the agent revoked since.
  const Error revoked = TokenInvalid(fmt::format("agent {} 已被吊销", Q(agent_name)));
  if (a.Status == kAgentRevoked) return {std::nullopt, Fail(revoked)};
  if (!VerifyAgentToken(plain_token, a.TokenHash)) return {std::nullopt, Fail(TokenInvalid("Agent Token 校验失败"))};
  // One reading serves both writes, so the agent's connection time and the environment's heartbeat
  // agree.
  const Time now = now_();
  auto marked = agents_->MarkActive(c, a, now, ip);
  if (!marked) return {std::nullopt, Fail(marked.error())};
  // Revoked between the read and the write: the revocation stands.
  if (!*marked) return {std::nullopt, Fail(revoked)};
  // Comes last, so that only an agent that was really marked active can bring its environment
  // online. A failure here does not undo the agent's update.
  Status env_written = envs_->TouchHeartbeat(c, a.EnvironmentID, now);
  return {std::move(a), std::move(env_written)};
}

Result<Agent> AgentManager::RevokeAgent(const ctx::Context& c, uint64_t agent_id) const {
  VT_TRY(auto a, mustGetAgent(c, agent_id));
  // Repeating a revocation writes nothing and answers the row as it is.
  if (a.Status == kAgentRevoked) return a;
  // One statement from any status but revoked: a revoked agent keeps the
  // time it was first revoked.
  VT_TRY(auto n, db::UpdateColumnsWhere(c, db_, db::TableOf<Agent>().Name(), agent_id,
                                        {{"status", kAgentRevoked}, {"connected_at", std::nullopt},
                                         {"disconnected_at", now_()}},
                                        "status <> ?", {kAgentRevoked}));
  (void)n;
  // Reads the row again, so the answer shows the stored times even when another call revoked the
  // agent first and the update above matched nothing.
  return mustGetAgent(c, agent_id);
}

Result<AgentTask> AgentManager::RestartAgent(const ctx::Context& c, uint64_t agent_id) const {
  // Only the agent's existence is checked, and its row is not changed; the restart is left to
  // whoever takes up the task.
  VT_TRY(auto a, mustGetAgent(c, agent_id));
  Json payload{{"action", "restart"}, {"agent_name", a.Name}, {"requested_at", text::FormatRFC3339(now_())}};
  return QueueAgentTask(c, *tasks_, a.ID, "restart", payload);
}

Result<AgentTask> AgentManager::UpgradeAgent(const ctx::Context& c, uint64_t agent_id,
                                             const std::string& target_version) const {
  VT_TRY(auto a, mustGetAgent(c, agent_id));
  // The version goes into the payload as given, without a check of its form.
  Json payload{{"action", "upgrade"},
               {"agent_name", a.Name},
               {"target_version", target_version},
               {"requested_at", text::FormatRFC3339(now_())}};
  return QueueAgentTask(c, *tasks_, a.ID, "upgrade", payload);
}

Result<std::vector<Agent>> AgentManager::ListAgents(const ctx::Context& c, uint64_t environment_id) const {
  // The environment is not looked up, so an unknown id gives an empty list and not NOT_FOUND.
  return agents_->ListByEnvironment(c, environment_id);
}

std::shared_ptr<EnvironmentService> NewEnvironmentService(db::Database db,
                                                          std::shared_ptr<EnvironmentRepository> envs,
                                                          std::shared_ptr<AgentRepository> agents,
                                                          std::shared_ptr<AgentTaskRepository> tasks) {
  // Ownership of the repositories is shared, so the same set can be given to both services.
  return std::make_shared<EnvironmentService>(std::move(db), std::move(envs), std::move(agents), std::move(tasks));
}

std::shared_ptr<AgentManager> NewAgentManager(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                                              std::shared_ptr<AgentRepository> agents,
                                              std::shared_ptr<AgentTaskRepository> tasks) {
  return std::make_shared<AgentManager>(std::move(db), std::move(envs), std::move(agents), std::move(tasks));
}

}  // namespace vantri::dorvane::envmgr
