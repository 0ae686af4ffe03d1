/*
 * Turns HTTP requests on environments and agents into service calls, and the results into JSON
 * answers. Handlers that name one environment or agent load it through helpers that also check
 * access to its project, and changes are audited once the service call has succeeded. The two
 * agent protocol routes are registered apart and check an agent token instead of a user's
 * permission. Services, database and the optional audit and heartbeat hooks are reached through
 * d_.
 */
#include "products/dorvane/envmgr/handler.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/audit/redact.h"
#include "platform/db/crud.h"
#include "platform/http/router.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/envmgr/agent_auth.h"
#include "products/dorvane/hub/hub.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::envmgr {

using envelope::fail;
using envelope::ok;
using envelope::okStatus;

namespace {

constexpr const char* kResourcesNote = "CPU/内存等资源指标待 Agent metrics 上报接入（TAD-08）";
constexpr const char* kApplicationsNote = "应用实例以 Agent 承载视图呈现，后续接入部署记录关联";
constexpr const char* kTokenNote = "bootstrap_token 仅返回一次，请立即下发并妥善保存";

template <class T>
Json listJson(const std::vector<T>& rows) {
  // Starting from an array makes an empty list answer [] and not null.
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(ToJson(r));
  return out;
}

// An environment as the caller may see it: its settings (kubeconfig,
// credentials and the like) with secrets masked, by their names and by
// their shape, unless the caller may change them.
Json environmentJson(const http::Context& c, const Environment& env) {
  Json out = ToJson(env);
  const access::Principal* p = access::GetPrincipal(c);
  // A request without a principal is treated as a reader, so its answer is masked as well.
  const bool writer = p && (p->IsSuper || access::PermissionMatch(p->Permissions, "env:write"));
  if (!writer && out.contains("config")) {
    // The first pass goes by member name, the second catches secrets stored under harmless names.
    // Only the JSON copy is changed; env keeps its real values.
    audit::MaskSecretMembers(out["config"], "****");
    audit::MaskSecretValues(out["config"], "****");
  }
  return out;
}

// Goes through environmentJson for each entry, so a list shows no more of the settings than a
// single read does.
Json environmentsJson(const http::Context& c, const std::vector<Environment>& envs) {
  Json out = Json::array();
  for (const auto& e : envs) out.push_back(environmentJson(c, e));
  return out;
}

// The path id as an unsigned decimal; 400 with `invalid` otherwise.
Result<uint64_t> pathID(const http::Context& c, const char* invalid) {
  // Zero is accepted here and left to the lookup that follows; positiveProjectID is the stricter
  // form.
  auto id = envelope::parseUintParam(c, "id");
  if (!id) return Fail(access::InvalidRequest(invalid));
  return *id;
}

// The project reads take only a positive id.
Result<uint64_t> positiveProjectID(const http::Context& c) {
  auto id = pathID(c, "invalid project id");
  // The order of the two tests keeps *id from being read after a failed parse. "abc" and "0" end
  // in the same error.
  if (!id || *id == 0) return Fail(access::InvalidRequest("invalid project id"));
  return *id;
}

// For labels sent as a list the text reads: invalid JSON body: "labels" must be an object.
Error wrongType(const char* key, const char* want) {
  return access::InvalidRequest(fmt::format("invalid JSON body: \"{}\" must be {}", key, want));
}

// An object member kept as its JSON text: absent or null leaves `out`
// unset; labels hold only texts.
Status documentMember(const Json& body, const char* key, bool texts_only, std::optional<JSON>& out) {
  // An empty object and null differ: {} sets `out` to an empty document, while null leaves it
  // unset as if the key weren't there.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(wrongType(key, "an object"));
  if (texts_only) {
    // As labels {"tier": 1} is refused, while the same object passes as config.
    for (const auto& [k, v] : it->items())
      if (!v.is_string()) return Fail(wrongType(key, "an object of strings"));
  }
  out = JSON::From(*it);
  return {};
}

Status textMembers(const Json& body, std::initializer_list<std::pair<const char*, std::string*>> members) {
  // Stops at the first member of a wrong type, in list order. Those before it are already written,
  // so a caller must drop the request on failure.
  for (const auto& [key, out] : members) VT_CHECK(envelope::member(body, key, *out));
  return {};
}

}  // namespace

Handler::Handler(HandlerDeps deps) : d_(std::move(deps)) {}

std::vector<envelope::Route> Handler::Routes() const {
  // Each closure holds a plain `this`, so the Handler must outlive the routes it hands out.
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  // Edits of an environment need env:write, while connection tests and actions on agents need
  // env:execute. Masking looks at env:write, so a caller with only env:execute can restart an
  // agent but still sees masked settings.
  return {
      {"POST", "/projects/:id/environments", "env:write", bind(&Handler::handleCreateEnvironment)},
      {"GET", "/projects/:id/environments", "env:read", bind(&Handler::handleListEnvironments)},
      {"GET", "/projects/:id/environments/summary", "env:read", bind(&Handler::handleEnvironmentSummary)},
      {"GET", "/environments/:id", "env:read", bind(&Handler::handleGetEnvironment)},
      {"PUT", "/environments/:id", "env:write", bind(&Handler::handleUpdateEnvironment)},
      {"DELETE", "/environments/:id", "env:write", bind(&Handler::handleDeleteEnvironment)},
      {"POST", "/environments/:id/test-connection", "env:execute", bind(&Handler::handleTestEnvironmentConnection)},
      {"GET", "/environments/:id/resources", "env:read", bind(&Handler::handleEnvironmentResources)},
      {"GET", "/environments/:id/applications", "env:read", bind(&Handler::handleEnvironmentApplications)},
      {"POST", "/environments/:id/agents", "env:execute", bind(&Handler::handleCreateAgent)},
      {"GET", "/environments/:id/agents", "env:read", bind(&Handler::handleListEnvironmentAgents)},
      {"GET", "/agents/:id", "env:read", bind(&Handler::handleGetAgent)},
      {"POST", "/agents/:id/revoke", "env:execute", bind(&Handler::handleRevokeAgent)},
      {"POST", "/agents/:id/restart", "env:execute", bind(&Handler::handleRestartAgent)},
      {"POST", "/agents/:id/upgrade", "env:execute", bind(&Handler::handleUpgradeAgent)},
  };
}

// These two stay out of Routes(), whose entries are mounted behind a permission check, because an
// agent presents a token and has no user permissions. The closures hold `this`, so the Handler
// must outlive the router as well.
void Handler::RegisterAgentRoutes(http::RouterGroup& api) const {
  api.GET("/agent/pull", [this](http::Context& c) { handleAgentPull(c); });
  api.POST("/agent/report", [this](http::Context& c) { handleAgentReport(c); });
}

// The hook may be empty. The result is fixed to "success", so this may be called only after the
// service call has succeeded.
void Handler::audit(http::Context& c, const std::string& event, uint64_t ref, const Json& details) const {
  if (d_.audit) d_.audit(c, event, envelope::strconvUint(ref), "success", details);
}

// The project comes from the stored environment, not from the request, so the row has to be read
// before access can be checked.
Result<Environment> Handler::accessibleEnvironment(http::Context& c, uint64_t id) const {
  VT_TRY(auto env, d_.envs->Get(c, id));
  VT_CHECK(scope::checkProjectAccessible(c, d_.db, env.ProjectID));
  return env;
}

Result<Agent> Handler::loadAgentForGuard(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto a, d_.agent_repo->GetByID(c, id));
  // The repository reports a missing row as an empty optional and not as an error, so it is turned
  // into one here.
  if (!a) return Fail(access::NotFound(fmt::format("agent {} not found", id)));
  return std::move(*a);
}

// An agent leads to its project only through its environment, hence the extra read.
Status Handler::checkAgentProjectAccessible(http::Context& c, const Agent& a) const {
  VT_TRY(auto env, d_.envs->Get(c, a.EnvironmentID));
  return scope::checkProjectAccessible(c, d_.db, env.ProjectID);
}

Result<Agent> Handler::guardedAgent(http::Context& c, uint64_t id) const {
  VT_TRY(auto a, loadAgentForGuard(c, id));
  VT_CHECK(checkAgentProjectAccessible(c, a));
  return a;
}

// For routes without a body. Where there is one, the handler parses the id itself and checks the
// body before it reads the agent.
Result<Agent> Handler::agentOfPath(http::Context& c) const {
  VT_TRY(auto id, pathID(c, "invalid agent id"));
  return guardedAgent(c, id);
}

Result<Environment> Handler::environmentOfPath(http::Context& c) const {
  VT_TRY(auto id, pathID(c, "invalid environment id"));
  return accessibleEnvironment(c, id);
}

// ---- environments

void Handler::handleCreateEnvironment(http::Context& c) const {
  auto project_id = pathID(c, "invalid project id");
  if (!project_id) return fail(c, project_id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  CreateEnvironmentRequest req;
  req.ProjectID = *project_id;
  std::optional<JSON> labels, config;
  if (auto st = textMembers(*body, {{"name", &req.Name},
                                    {"display_name", &req.DisplayName},
                                    {"type", &req.Type},
                                    {"provider", &req.Provider},
                                    {"region", &req.Region}});
      !st)
    return fail(c, st.error());
  if (auto st = documentMember(*body, "labels", true, labels); !st) return fail(c, st.error());
  if (auto st = documentMember(*body, "config", false, config); !st) return fail(c, st.error());
  // Trimming serves only this test; the name goes to Create with the spaces it was sent with.
  if (text::TrimSpace(req.Name).empty()) return fail(c, access::InvalidRequest("name 不能为空"));
  // Create takes plain documents, so a member left out becomes a default JSON(). An update keeps
  // it unset instead.
  req.Labels = labels.value_or(JSON());
  req.Config = config.value_or(JSON());
  auto env = d_.envs->Create(c, &req);
  if (!env) return fail(c, env.error());
  // The details name the environment but leave out its config, which may hold credentials.
  audit(c, "ENV_CREATE", env->ID, {{"project_id", env->ProjectID}, {"name", env->Name}, {"type", env->Type}});
  okStatus(c, 201, environmentJson(c, *env));
}

void Handler::handleListEnvironments(http::Context& c) const {
  auto project_id = positiveProjectID(c);
  if (!project_id) return fail(c, project_id.error());
  auto envs = d_.envs->List(c, *project_id);
  if (!envs) return fail(c, envs.error());
  ok(c, environmentsJson(c, *envs));
}

void Handler::handleEnvironmentSummary(http::Context& c) const {
  auto project_id = positiveProjectID(c);
  if (!project_id) return fail(c, project_id.error());
  auto s = d_.envs->Summary(c, *project_id);
  if (!s) return fail(c, s.error());
  ok(c, Json{{"project_id", *project_id}, {"summary", ToJson(*s)}});
}

void Handler::handleGetEnvironment(http::Context& c) const {
  auto env = environmentOfPath(c);
  if (!env) return fail(c, env.error());
  ok(c, environmentJson(c, *env));
}

void Handler::handleUpdateEnvironment(http::Context& c) const {
  auto id = pathID(c, "invalid environment id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  // A "name" in the body is ignored, as no member reads it. The four texts below are plain
  // strings, so one left out and one sent as "" look the same to Update; labels and config are
  // optionals and keep the difference.
  UpdateEnvironmentRequest req;
  if (auto st = textMembers(*body, {{"display_name", &req.DisplayName},
                                    {"type", &req.Type},
                                    {"provider", &req.Provider},
                                    {"region", &req.Region}});
      !st)
    return fail(c, st.error());
  if (auto st = envelope::member(*body, "status", req.Status); !st) return fail(c, st.error());
  if (auto st = documentMember(*body, "labels", true, req.Labels); !st) return fail(c, st.error());
  if (auto st = documentMember(*body, "config", false, req.Config); !st) return fail(c, st.error());
  // Runs after the whole body has proved valid and before anything is written. The environment
  // loaded here serves only the access check; the answer uses the one Update returns.
  if (auto env = accessibleEnvironment(c, *id); !env) return fail(c, env.error());
  auto env = d_.envs->Update(c, *id, &req);
  if (!env) return fail(c, env.error());
  audit(c, "ENV_UPDATE", env->ID, {{"name", env->Name}});
  ok(c, environmentJson(c, *env));
}

void Handler::handleDeleteEnvironment(http::Context& c) const {
  auto env = environmentOfPath(c);
  if (!env) return fail(c, env.error());
  const uint64_t id = env->ID;
  if (auto st = d_.envs->Delete(c, id); !st) return fail(c, st.error());
  // There is nothing to add to the id, but the details stay an object.
  audit(c, "ENV_DELETE", id, Json::object());
  ok(c, Json{{"id", id}, {"deleted", true}});
}

void Handler::handleTestEnvironmentConnection(http::Context& c) const {
  auto env = environmentOfPath(c);
  if (!env) return fail(c, env.error());
  const uint64_t id = env->ID;
  // The answer carries the task that the service returns, not the outcome of the connection. Its
  // id in the audit entry ties the two together.
  auto task = d_.envs->TestConnection(c, id);
  if (!task) return fail(c, task.error());
  audit(c, "ENV_TEST_CONNECTION", id, {{"task_id", task->ID}});
  ok(c, Json{{"environment_id", id}, {"task", ToJson(*task)}});
}

void Handler::handleEnvironmentResources(http::Context& c) const {
  auto env = environmentOfPath(c);
  if (!env) return fail(c, env.error());
  const uint64_t id = env->ID;
  auto agents = d_.agent_repo->ListByEnvironment(c, id);
  if (!agents) return fail(c, agents.error());
  int64_t active = 0, disconnected = 0, inactive = 0;
  for (const auto& a : *agents) {
    if (a.Status == kAgentActive) {
      ++active;
    } else if (a.Status == kAgentDisconnected) {
      ++disconnected;
    } else {
      // Takes every other status, pending and revoked included, so the three counters add up to
      // agent_count. One active, one pending and one revoked agent give 1 active, 0 disconnected
      // and 2 inactive.
      ++inactive;
    }
  }
  ok(c, Json{{"environment_id", id},
             {"environment", environmentJson(c, *env)},
             {"agent_count", static_cast<int64_t>(agents->size())},
             {"agent_active", active},
             {"agent_disconnected", disconnected},
             {"agent_inactive", inactive},
             {"note", kResourcesNote}});
}

void Handler::handleEnvironmentApplications(http::Context& c) const {
  auto env = environmentOfPath(c);
  if (!env) return fail(c, env.error());
  const uint64_t id = env->ID;
  auto agents = d_.agent_repo->ListByEnvironment(c, id);
  if (!agents) return fail(c, agents.error());
  // The applications are the agent rows themselves. Of the environment only id and name go out, so
  // there are no settings to mask.
  ok(c, Json{{"environment_id", id},
             {"environment_name", env->Name},
             {"applications", listJson(*agents)},
             {"note", kApplicationsNote}});
}

// ---- agents

void Handler::handleCreateAgent(http::Context& c) const {
  auto id = pathID(c, "invalid environment id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string name, agent_name;
  if (auto st = textMembers(*body, {{"name", &name}, {"agent_name", &agent_name}}); !st) return fail(c, st.error());
  // "name" wins over "agent_name", and a blank one counts as absent: " " with " edge " registers
  // "edge". Trimming matters because the token checks look the name up exactly as stored.
  std::string chosen(text::TrimSpace(name));
  if (chosen.empty()) chosen = std::string(text::TrimSpace(agent_name));
  if (chosen.empty()) return fail(c, access::InvalidRequest("name 不能为空"));
  if (auto env = accessibleEnvironment(c, *id); !env) return fail(c, env.error());
  // Made only once the name and the access check have passed, so a refused request creates no
  // token.
  auto token = GenerateBootstrapToken();
  if (!token) return fail(c, access::Internal("生成 bootstrap token 失败", token.error()));
  auto agent = d_.agents->CreateAgentWithToken(c, *id, chosen, token->Plain);
  if (!agent) return fail(c, agent.error());
  audit(c, "AGENT_REGISTER", agent->ID, {{"environment_id", *id}, {"name", agent->Name}});
  // The caller gets the plain token here because the stored hash can't give it back later. It is
  // kept out of the audit details above.
  okStatus(c, 201, Json{{"agent", ToJson(*agent)}, {"bootstrap_token", token->Plain}, {"note", kTokenNote}});
}

void Handler::handleListEnvironmentAgents(http::Context& c) const {
  auto env = environmentOfPath(c);
  if (!env) return fail(c, env.error());
  const uint64_t id = env->ID;
  auto agents = d_.agents->ListAgents(c, id);
  if (!agents) return fail(c, agents.error());
  ok(c, listJson(*agents));
}

void Handler::handleGetAgent(http::Context& c) const {
  auto a = agentOfPath(c);
  if (!a) return fail(c, a.error());
  ok(c, ToJson(*a));
}

void Handler::handleRevokeAgent(http::Context& c) const {
  auto a = agentOfPath(c);
  if (!a) return fail(c, a.error());
  const uint64_t id = a->ID;
  auto revoked = d_.agents->RevokeAgent(c, id);
  if (!revoked) return fail(c, revoked.error());
  // The status is taken from the agent that RevokeAgent returns, since `a` was read before the
  // change and still holds the old one.
  audit(c, "AGENT_REVOKE", id, {{"status", revoked->Status}});
  ok(c, Json{{"id", id}, {"revoked", true}, {"status", revoked->Status}});
}

void Handler::handleRestartAgent(http::Context& c) const {
  auto a = agentOfPath(c);
  if (!a) return fail(c, a.error());
  const uint64_t id = a->ID;
  auto task = d_.agents->RestartAgent(c, id);
  if (!task) return fail(c, task.error());
  audit(c, "AGENT_RESTART", id, {{"task_id", task->ID}});
  // "restarting" says that a task exists, not that the agent has restarted; task_id is what to
  // follow.
  ok(c, Json{{"id", id}, {"restarting", true}, {"task_id", task->ID}});
}

void Handler::handleUpgradeAgent(http::Context& c) const {
  auto id = pathID(c, "invalid agent id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string version;
  if (auto st = envelope::member(*body, "target_version", version); !st) return fail(c, st.error());
  // An absent, null or blank version becomes "latest", and service, audit and answer all get that
  // same text. Any other version keeps its spaces.
  if (text::TrimSpace(version).empty()) version = "latest";
  auto a = guardedAgent(c, *id);
  if (!a) return fail(c, a.error());
  auto task = d_.agents->UpgradeAgent(c, *id, version);
  if (!task) return fail(c, task.error());
  audit(c, "AGENT_UPGRADE", *id, {{"target_version", version}, {"task_id", task->ID}});
  ok(c, Json{{"id", *id}, {"upgrading", true}, {"task_id", task->ID}, {"target_version", version}});
}

// ---- the agent protocol

void Handler::handleAgentPull(http::Context& c) const {
  const std::string agent = c.Query("agent");
  // Only the blank test trims. The name is looked up as sent, so "edge " isn't the agent "edge".
  if (text::TrimSpace(agent).empty()) return fail(c, access::InvalidRequest("agent 不能为空"));
  // Must stay ahead of the read below, so that the desired state is fetched only for a caller that
  // passed.
  if (auto st = checkAgentToken(c, d_.db, agent, agentTokenFrom(c)); !st) return fail(c, st.error());
  auto ds = hub::PullDesiredState(c, *d_.states);
  if (!ds) return fail(c, ds.error());
  // An empty result means that no state is active, which is not a failed read. This answer and the
  // next bypass the envelope: the code is a text, and the record is sent without a "data" wrapper.
  if (!*ds) return c.JSON(404, Json{{"code", "NO_ACTIVE_DESIRED_STATE"}, {"message", "no active desired state"}});
  c.JSON(200, hub::RecordJson(**ds));
}

void Handler::handleAgentReport(http::Context& c) const {
  // The body has to be parsed before the token check, because the agent's name is inside it.
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  hub::AgentReport report;
  if (auto st = textMembers(*body, {{"agent_name", &report.AgentName}, {"status", &report.Status}}); !st)
    return fail(c, st.error());
  if (auto st = envelope::member(*body, "desired_state_id", report.DesiredStateID); !st) return fail(c, st.error());
  // Any JSON type is kept, null included, unlike labels and config. Without the key the field
  // keeps its default.
  if (auto it = body->find("report"); it != body->end()) report.Report = JSON::From(*it);
  if (text::TrimSpace(report.AgentName).empty()) return fail(c, access::InvalidRequest("agent_name 不能为空"));
  // Comes before RecordAgentReport, so a refused report stores nothing. The log entry names the
  // agent but not the token.
  if (auto st = checkReportToken(c, d_.db, report.AgentName, agentTokenFrom(c)); !st) {
    d_.logger.Warn(c, "Spoke report 鉴权失败（疑似伪造上报）", {{"agent", report.AgentName}});
    return fail(c, st.error());
  }
  if (auto st = hub::RecordAgentReport(c, d_.db, report); !st) return fail(c, st.error());
  // The report is already stored at this point, so a failed heartbeat is only logged and the agent
  // still gets its 200. NOT_FOUND isn't logged, since with strict mode off an unregistered agent
  // may report and has no row to touch.
  if (d_.heartbeat) {
    if (auto st = d_.heartbeat->Touch(c, report.AgentName, c.ClientIP()); !st && !ierr::HasCode(st.error(), "NOT_FOUND"))
      d_.logger.Warn(c, "agent 心跳更新失败", {{"agent", report.AgentName}, {"error", ErrorText(st.error())}});
  }
  ok(c, Json{{"agent_name", report.AgentName}, {"status", report.Status}, {"accepted", true}});
}

std::shared_ptr<Handler> NewHandler(HandlerDeps deps) { return std::make_shared<Handler>(std::move(deps)); }

}  // namespace vantri::dorvane::envmgr
