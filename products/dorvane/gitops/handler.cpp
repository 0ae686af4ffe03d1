/*
 * Answers the HTTP requests for Git repositories, sync targets, sync history and drift, and the
 * signed Git webhook. A request is turned into optional fields, checked, applied through the
 * repositories or the engine, audited, and answered as JSON; an error ends it at that step, before
 * the audit. Most routes that take a record's id load it through the accessible helpers, which
 * also check its project, while the webhook relies on its signature. Changes to targets are stored
 * first and then followed by a reload of the engine's schedule. Manual refresh and webhook share
 * one loop that syncs targets one after another.
 */
#include "products/dorvane/gitops/handler.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <set>

#include "platform/crypto/digest.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/hub/json.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::gitops {

using envelope::fail;
using envelope::member;
using envelope::ok;
using envelope::okStatus;

namespace {

template <class T>
Json rows(const std::vector<T>& records) {
  // Starts as an array, so that an empty list is answered as [] and not as null.
  Json out = Json::array();
  for (const auto& r : records) out.push_back(hub::RecordJson(r));
  return out;
}

// A request without a principal counts as not being an administrator, so the pointer is tested
// before IsSuper is read.
bool callerIsAdministrator(const http::Context& c) {
  const access::Principal* p = access::GetPrincipal(c);
  return p != nullptr && p->IsSuper;
}

Error adminOnly(std::string detail) { return access::Coded("AUTHZ_ERROR", 403, std::move(detail)); }

Error webhookRefusal(std::string detail) { return access::Coded("AUTH_ERROR", 401, std::move(detail)); }

// The members of a repository body that are present (and not null).
struct repoFields {
  // An empty optional means "not sent". Creation fills such a member with a default, an update
  // leaves the stored value alone; a sent empty string is a value of its own.
  std::optional<std::string> name, url, auth_type, default_branch, webhook_secret, status;
  std::optional<int64_t> sync_interval_seconds;
  // The compact text of a sent document.
  std::optional<std::string> auth_config;
};

// Reads the members in turn and returns the first error, so a body with one malformed member
// changes nothing: both callers read all fields before they touch a record.
Result<repoFields> readRepoFields(const Json& body) {
  repoFields f;
  VT_CHECK(member(body, "name", f.name));
  VT_CHECK(member(body, "url", f.url));
  VT_CHECK(member(body, "auth_type", f.auth_type));
  VT_CHECK(member(body, "default_branch", f.default_branch));
  VT_CHECK(member(body, "sync_interval_seconds", f.sync_interval_seconds));
  VT_CHECK(member(body, "webhook_secret", f.webhook_secret));
  VT_CHECK(member(body, "status", f.status));
  std::optional<Json> auth_config;
  VT_CHECK(envelope::objectMember(body, "auth_config", auth_config));
  // The document is kept as text because seal encrypts text. An empty document becomes "{}", which
  // is not empty and is therefore encrypted like any other.
  if (auth_config) f.auth_config = auth_config->dump();
  return f;
}

// The same convention as repoFields: an unset optional is a member that was not sent, which lets
// an update tell "leave it" from "set it to empty or 0".
struct targetFields {
  std::optional<uint64_t> git_repo_id, target_environment_id;
  std::optional<std::string> git_path, config_type, sync_policy, sync_cron, drift_policy, health_check_path;
};

Result<targetFields> readTargetFields(const Json& body) {
  targetFields f;
  VT_CHECK(member(body, "git_repo_id", f.git_repo_id));
  VT_CHECK(member(body, "git_path", f.git_path));
  VT_CHECK(member(body, "config_type", f.config_type));
  VT_CHECK(member(body, "target_environment_id", f.target_environment_id));
  VT_CHECK(member(body, "sync_policy", f.sync_policy));
  VT_CHECK(member(body, "sync_cron", f.sync_cron));
  VT_CHECK(member(body, "drift_policy", f.drift_policy));
  VT_CHECK(member(body, "health_check_path", f.health_check_path));
  return f;
}

// Returns a string of its own, because callers pass temporaries such as value_or("") whose storage
// ends with the statement; a view into one would dangle.
std::string trimmed(const std::string& s) { return std::string(text::TrimSpace(s)); }

}  // namespace

Handler::Handler(HandlerDeps deps) : d_(std::move(deps)) {}

std::shared_ptr<Handler> NewHandler(HandlerDeps deps) { return std::make_shared<Handler>(std::move(deps)); }

// Lists the routes as data for the caller to register. The webhook is not among them;
// RegisterWebhook adds it separately.
std::vector<envelope::Route> Handler::Routes() const {
  // Wraps a member function into a callable on this handler. The callable holds the bare pointer,
  // so the handler must outlive the routes made from it.
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  return {
      {"POST", "/projects/:id/git-repos", "git-repo:write", bind(&Handler::handleCreateGitRepo)},
      {"GET", "/projects/:id/git-repos", "git-repo:read", bind(&Handler::handleListGitRepos)},
      {"GET", "/git-repos/:id", "git-repo:read", bind(&Handler::handleGetGitRepo)},
      {"PUT", "/git-repos/:id", "git-repo:write", bind(&Handler::handleUpdateGitRepo)},
      {"DELETE", "/git-repos/:id", "git-repo:write", bind(&Handler::handleDeleteGitRepo)},
      {"POST", "/git-repos/:id/test-connection", "git-repo:execute", bind(&Handler::handleTestGitRepoConnection)},
      {"POST", "/git-repos/:id/refresh", "git-repo:execute", bind(&Handler::handleRefreshGitRepo)},
      {"POST", "/projects/:id/sync-targets", "sync-target:write", bind(&Handler::handleCreateSyncTarget)},
      {"GET", "/projects/:id/sync-targets", "sync-target:read", bind(&Handler::handleListSyncTargets)},
      {"GET", "/sync-targets/:id", "sync-target:read", bind(&Handler::handleGetSyncTarget)},
      {"PUT", "/sync-targets/:id", "sync-target:write", bind(&Handler::handleUpdateSyncTarget)},
      {"DELETE", "/sync-targets/:id", "sync-target:write", bind(&Handler::handleDeleteSyncTarget)},
      {"POST", "/sync-targets/:id/sync", "sync-target:execute", bind(&Handler::handleSyncTargetSync)},
      {"POST", "/sync-targets/:id/rollback", "sync-target:execute", bind(&Handler::handleSyncTargetRollback)},
      {"POST", "/sync-targets/:id/pause", "sync-target:execute", bind(&Handler::handlePauseSyncTarget)},
      {"POST", "/sync-targets/:id/resume", "sync-target:execute", bind(&Handler::handleResumeSyncTarget)},
      {"GET", "/sync-targets/:id/history", "sync-target:read", bind(&Handler::handleSyncTargetHistory)},
      {"GET", "/sync-targets/:id/drift", "sync-target:read", bind(&Handler::handleSyncTargetDrift)},
      {"GET", "/sync-history/:id", "sync-target:read", bind(&Handler::handleGetSyncHistory)},
  };
}

// Names the routes that read the repository folder or run the engine within the request. The pairs
// repeat method and path from Routes, so a path changed there must be changed here too; the
// webhook marks itself as blocking on registration.
std::vector<std::pair<std::string, std::string>> Handler::BlockingRoutes() {
  return {{"POST", "/git-repos/:id/test-connection"},
          {"POST", "/git-repos/:id/refresh"},
          {"POST", "/sync-targets/:id/sync"},
          {"POST", "/sync-targets/:id/rollback"}};
}

// The handler is captured by pointer and must outlive the router. A body between one and two times
// kWebhookBodyLimit still reaches handleGitWebhook, which looks at the first kWebhookBodyLimit
// bytes only.
void Handler::RegisterWebhook(http::RouterGroup& api) const {
  // Room past the signed part, so that a longer body is cut, not refused.
  api.Group("")
      .SetBodyLimit(2 * kWebhookBodyLimit)
      .POST("/webhooks/git/:repo_id", [this](http::Context& c) { handleGitWebhook(c); })
      .Blocking();
}

void Handler::audit(http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
                    const Json& details) const {
  // The audit callback is optional; without one, requests work the same and leave no audit entry.
  if (d_.audit) d_.audit(c, event, ref, result, details);
}

// Encrypts a value for storage with the master key; `what` only names the field in the error text.
Result<std::string> Handler::seal(std::string_view plain, const char* what) const {
  // Empty stays empty instead of becoming a ciphertext. The webhook handler depends on this: it
  // takes an empty WebhookSecret to mean that none is configured. It also lets an update clear a
  // stored secret by sending "".
  if (plain.empty()) return std::string();
  auto sealed = crypto::EncryptSecret(plain, d_.master_key);
  if (!sealed) return Fail(access::Internal(fmt::format("加密 {} 失败", what), sealed.error()));
  return sealed;
}

// Loads the repository named by the path's id. A failed query, a missing row and a project the
// caller may not reach each return their own error, so a caller that gets a record may use it
// without further checks.
Result<GitRepository> Handler::accessibleRepo(http::Context& c) const {
  VT_TRY(auto id, scope::parseIDParam(c, "id"));
  VT_TRY(auto repo, d_.repos->GetByID(c, id));
  if (!repo) return Fail(access::NotFound(fmt::format("git repository {} not found", id)));
  VT_CHECK(scope::checkProjectAccessible(c, d_.db, repo->ProjectID));
  return std::move(*repo);
}

// Like accessibleRepo, but the id comes as an argument, since accessibleHistory calls it with the
// id found in a history entry and not with the one in the path.
Result<SyncTarget> Handler::accessibleTarget(const http::Context& c, uint64_t id) const {
  VT_TRY(auto target, d_.targets->GetByID(c, id));
  if (!target) return Fail(access::NotFound(fmt::format("sync target {} not found", id)));
  VT_CHECK(scope::checkProjectAccessible(c, d_.db, target->ProjectID));
  return std::move(*target);
}

// Access to a history entry is decided by the project of its target. An entry whose target no
// longer exists is therefore answered with the target's "not found".
Result<SyncHistory> Handler::accessibleHistory(const http::Context& c, uint64_t id) const {
  VT_TRY(auto entry, d_.history->GetByID(c, id));
  if (!entry) return Fail(access::NotFound(fmt::format("sync history {} not found", id)));
  VT_CHECK(accessibleTarget(c, entry->SyncTargetID));
  return std::move(*entry);
}

// ---- repositories

void Handler::handleCreateGitRepo(http::Context& c) const {
  // The administrator check comes before the body is decoded, so other callers get the 403
  // whatever they sent.
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  // The url names a folder of the server.
  if (!callerIsAdministrator(c)) return fail(c, adminOnly("注册 Git 仓库（本地目录）需要管理员权限"));
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto f = readRepoFields(*body);
  if (!f) return fail(c, f.error());
  // Trimmed before the test for emptiness, so a name of blanks only is refused like a missing one.
  const std::string name = trimmed(f->name.value_or("")), url = trimmed(f->url.value_or(""));
  if (name.empty()) return fail(c, access::InvalidRequest("name 不能为空"));
  if (url.empty()) return fail(c, access::InvalidRequest("url 不能为空"));
  if (auto st = scope::checkProjectExists(c, d_.db, *project_id); !st) return fail(c, st.error());

  GitRepository r;
  r.ProjectID = *project_id;
  r.Name = name;
  r.URL = url;
  // value_or("") makes an absent member and an empty string the same, and both end up with the
  // default. This holds for creation only; an update stores what was sent.
  r.AuthType = envelope::defaultString(f->auth_type.value_or(""), "none");
  r.DefaultBranch = envelope::defaultString(f->default_branch.value_or(""), "main");
  r.SyncIntervalSeconds = f->sync_interval_seconds.value_or(0);
  r.Status = envelope::defaultString(f->status.value_or(""), kStatusActive);
  // Both secrets are sealed before Create, so a failed encryption leaves no row behind and plain
  // text never reaches the record.
  auto auth = seal(f->auth_config.value_or(""), "auth_config");
  if (!auth) return fail(c, auth.error());
  r.AuthConfig = std::move(*auth);
  auto secret = seal(f->webhook_secret.value_or(""), "webhook_secret");
  if (!secret) return fail(c, secret.error());
  r.WebhookSecret = std::move(*secret);
  if (auto st = d_.repos->Create(c, r); !st) return fail(c, st.error());
  // Uses the ID that Create put into r. The details name project, name and url, and leave out
  // auth_config and webhook_secret.
  audit(c, "GIT_REPO_CREATE", std::to_string(r.ID), "success",
        Json{{"project_id", r.ProjectID}, {"name", r.Name}, {"url", r.URL}});
  okStatus(c, 201, hub::RecordJson(r));
}

void Handler::handleListGitRepos(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto list = d_.repos->ListByProject(c, *project_id);
  if (!list) return fail(c, list.error());
  ok(c, rows(*list));
}

void Handler::handleGetGitRepo(http::Context& c) const {
  auto repo = accessibleRepo(c);
  if (!repo) return fail(c, repo.error());
  ok(c, hub::RecordJson(*repo));
}

void Handler::handleUpdateGitRepo(http::Context& c) const {
  // Parses the id here although accessibleRepo does it again, so that a bad id is reported ahead
  // of a bad body and the body is checked before the repository is loaded.
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto f = readRepoFields(*body);
  if (!f) return fail(c, f.error());
  auto repo = accessibleRepo(c);
  if (!repo) return fail(c, repo.error());
  // Keeps the row as it was read, because Update takes both the changed record and this one. The
  // copy must be made before the move on the next line.
  const GitRepository read = *repo;
  GitRepository r = std::move(*repo);
  // Compares the trimmed url with the stored one, so a caller who is no administrator may send the
  // whole record back with its url unchanged. The test must run before r.URL is overwritten below.
  if (f->url && trimmed(*f->url) != r.URL && !callerIsAdministrator(c))
    return fail(c, adminOnly("修改 Git 仓库 url（本地目录）需要管理员权限"));
  if (f->name) r.Name = trimmed(*f->name);
  if (f->url) r.URL = trimmed(*f->url);
  if (f->auth_type) r.AuthType = *f->auth_type;
  if (f->default_branch) r.DefaultBranch = *f->default_branch;
  if (f->sync_interval_seconds) r.SyncIntervalSeconds = *f->sync_interval_seconds;
  if (f->status) r.Status = *f->status;
  // An auth_config that was not sent keeps its stored ciphertext; r already holds it and it is not
  // encrypted a second time.
  if (f->auth_config) {
    auto auth = seal(*f->auth_config, "auth_config");
    if (!auth) return fail(c, auth.error());
    r.AuthConfig = std::move(*auth);
  }
  if (f->webhook_secret) {
    auto secret = seal(*f->webhook_secret, "webhook_secret");
    if (!secret) return fail(c, secret.error());
    r.WebhookSecret = std::move(*secret);
  }
  if (auto st = d_.repos->Update(c, r, read); !st) return fail(c, st.error());
  audit(c, "GIT_REPO_UPDATE", std::to_string(r.ID), "success", Json::object());
  ok(c, hub::RecordJson(r));
}

void Handler::handleDeleteGitRepo(http::Context& c) const {
  auto repo = accessibleRepo(c);
  if (!repo) return fail(c, repo.error());
  const uint64_t id = repo->ID;
  // One transaction, so a failure in any statement keeps repository, targets and history together.
  // The history goes first because its subquery finds the rows through sync_targets; with the
  // targets deleted before it, it would match nothing and leave the entries orphaned.
  auto st = d_.db.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(tx.Exec(c,
                     "DELETE FROM sync_history WHERE sync_target_id IN (SELECT id FROM sync_targets WHERE "
                     "git_repo_id = ?)",
                     {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM sync_targets WHERE git_repo_id = ?", {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM git_repositories WHERE id = ?", {id}));
    return {};
  });
  if (!st) return fail(c, st.error());
  // The removed targets lose their cron jobs at once.
  d_.engine->ReloadScheduledTargets(c);
  audit(c, "GIT_REPO_DELETE", std::to_string(id), "success", Json::object());
  ok(c, Json{{"id", id}, {"deleted", true}});
}

void Handler::handleTestGitRepoConnection(http::Context& c) const {
  auto repo = accessibleRepo(c);
  if (!repo) return fail(c, repo.error());
  // The url is a folder on the server, so the connection test is a check that this folder can be
  // read. A failure is answered as an error and is not audited.
  if (auto st = checkReadableDir(repo->URL); !st) return fail(c, st.error());
  audit(c, "GIT_REPO_TEST", std::to_string(repo->ID), "success", Json::object());
  ok(c, Json{{"id", repo->ID}, {"url", repo->URL}, {"connected", true}});
}

// Syncs the targets in order, and an error in one does not stop the rest. "triggered" holds the
// runs that produced a history entry, whatever its status; "failed" holds those that returned an
// error. With three targets of which the second errors, the counts are triggered 2 and failed 1.
Json Handler::syncEach(const ctx::Context& c, const std::vector<SyncTarget>& targets, const std::string& trigger,
                       const std::string& triggered_by, size_t& triggered, size_t& failed) const {
  Json ok_list = Json::array(), failed_list = Json::array();
  for (const auto& t : targets) {
    auto run = d_.engine->Sync(c, t.ID, trigger, triggered_by);
    if (run) {
      ok_list.push_back(Json{{"target_id", t.ID}, {"history_id", run.History->ID}, {"status", run.History->Status}});
    } else {
      failed_list.push_back(Json{{"target_id", t.ID}, {"error", ErrorText(run.Err)}});
    }
  }
  // The sizes are taken before the lists are moved into the result; afterwards they would no
  // longer be reliable.
  triggered = ok_list.size();
  failed = failed_list.size();
  return Json{{"triggered", std::move(ok_list)}, {"failed", std::move(failed_list)}};
}

void Handler::handleRefreshGitRepo(http::Context& c) const {
  auto repo = accessibleRepo(c);
  if (!repo) return fail(c, repo.error());
  auto targets = d_.targets->ListByRepo(c, repo->ID);
  if (!targets) return fail(c, targets.error());
  std::vector<SyncTarget> active;
  // A manual refresh asks only for an active status and ignores the sync policy, unlike the
  // webhook, which also filters by policy.
  std::copy_if(targets->begin(), targets->end(), std::back_inserter(active),
               [](const SyncTarget& t) { return t.Status == kStatusActive; });
  size_t triggered = 0, failed = 0;
  Json lists = syncEach(c, active, kTriggerManual, envelope::currentUsername(c), triggered, failed);
  // The result is "success" even when targets failed; the counts in the details tell how the
  // refresh went.
  audit(c, "GIT_REPO_REFRESH", std::to_string(repo->ID), "success",
        Json{{"triggered", triggered}, {"failed", failed}});
  ok(c, Json{{"repo_id", repo->ID}, {"triggered", std::move(lists["triggered"])}, {"failed", std::move(lists["failed"])}});
}

// ---- sync targets

void Handler::handleCreateSyncTarget(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto f = readTargetFields(*body);
  if (!f) return fail(c, f.error());
  // A missing git_repo_id becomes 0 and is refused together with a sent 0, so 0 never reaches the
  // lookup.
  const uint64_t repo_id = f->git_repo_id.value_or(0);
  const std::string git_path = trimmed(f->git_path.value_or(""));
  if (repo_id == 0) return fail(c, access::InvalidRequest("git_repo_id 不能为空"));
  if (git_path.empty()) return fail(c, access::InvalidRequest("git_path 不能为空"));
  auto repo = d_.repos->GetByID(c, repo_id);
  // Two levels are tested: the outer one says whether the query worked, the inner one whether a
  // row was found.
  if (!repo) return fail(c, repo.error());
  if (!*repo) return fail(c, access::NotFound(fmt::format("git repository {} not found", repo_id)));
  // A target and its repository must share a project. With repository 5 in project 7, a request
  // under /projects/8 is refused.
  if ((*repo)->ProjectID != *project_id)
    return fail(c, access::InvalidRequest(fmt::format("git repository {} 不属于项目 {}", repo_id, *project_id)));

  SyncTarget t;
  t.ProjectID = *project_id;
  t.GitRepoID = repo_id;
  t.GitPath = git_path;
  t.ConfigType = envelope::defaultString(f->config_type.value_or(""), "k8s_manifest");
  t.TargetEnvironmentID = f->target_environment_id.value_or(0);
  t.SyncPolicy = envelope::defaultString(f->sync_policy.value_or(""), kPolicyAuto);
  t.SyncCron = f->sync_cron.value_or("");
  t.DriftPolicy = envelope::defaultString(f->drift_policy.value_or(""), "alert");
  t.HealthCheckPath = f->health_check_path.value_or("");
  // A new target starts active whatever the body says, since targetFields has no status; pause and
  // resume change it later.
  t.Status = kStatusActive;
  if (auto st = d_.targets->Create(c, t); !st) return fail(c, st.error());
  // Follows the insert, so that the reload can find the new row.
  d_.engine->ReloadScheduledTargets(c);
  audit(c, "SYNC_TARGET_CREATE", std::to_string(t.ID), "success",
        Json{{"project_id", t.ProjectID}, {"git_repo_id", t.GitRepoID}, {"git_path", t.GitPath}});
  okStatus(c, 201, hub::RecordJson(t));
}

void Handler::handleListSyncTargets(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto list = d_.targets->ListByProject(c, *project_id);
  if (!list) return fail(c, list.error());
  ok(c, rows(*list));
}

void Handler::handleGetSyncTarget(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto t = accessibleTarget(c, *id);
  if (!t) return fail(c, t.error());
  ok(c, hub::RecordJson(*t));
}

void Handler::handleUpdateSyncTarget(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto f = readTargetFields(*body);
  if (!f) return fail(c, f.error());
  auto found = accessibleTarget(c, *id);
  if (!found) return fail(c, found.error());
  // As with repositories, the unchanged row goes to Update next to the edited one and has to be
  // copied before the move.
  const SyncTarget read = *found;
  SyncTarget t = std::move(*found);
  if (f->git_path) t.GitPath = trimmed(*f->git_path);
  if (f->config_type) t.ConfigType = *f->config_type;
  if (f->target_environment_id) t.TargetEnvironmentID = *f->target_environment_id;
  if (f->sync_policy) t.SyncPolicy = *f->sync_policy;
  if (f->sync_cron) t.SyncCron = *f->sync_cron;
  if (f->drift_policy) t.DriftPolicy = *f->drift_policy;
  if (f->health_check_path) t.HealthCheckPath = *f->health_check_path;
  if (auto st = d_.targets->Update(c, t, read); !st) return fail(c, st.error());
  // The edit may have changed sync_policy or sync_cron, so the schedule is reloaded once the new
  // values are stored.
  d_.engine->ReloadScheduledTargets(c);
  audit(c, "SYNC_TARGET_UPDATE", std::to_string(t.ID), "success", Json::object());
  ok(c, hub::RecordJson(t));
}

void Handler::handleDeleteSyncTarget(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto t = accessibleTarget(c, *id);
  if (!t) return fail(c, t.error());
  // History and target go together or not at all, so that no entry is left pointing at a deleted
  // target.
  auto st = d_.db.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(tx.Exec(c, "DELETE FROM sync_history WHERE sync_target_id = ?", {*id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM sync_targets WHERE id = ?", {*id}));
    return {};
  });
  if (!st) return fail(c, st.error());
  d_.engine->ReloadScheduledTargets(c);
  audit(c, "SYNC_TARGET_DELETE", std::to_string(*id), "success", Json::object());
  ok(c, Json{{"id", *id}, {"deleted", true}});
}

void Handler::handleSyncTargetSync(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  // The target is loaded for the access check alone; the engine works from the id.
  if (auto t = accessibleTarget(c, *id); !t) return fail(c, t.error());
  auto run = d_.engine->Sync(c, *id, kTriggerManual, envelope::currentUsername(c));
  // An error here means there is no history entry to report. A run that does have one is answered
  // normally and carries its own status, which is also what the audit records in place of a fixed
  // "success".
  if (!run) return fail(c, run.Err);
  const SyncHistory& h = *run.History;
  audit(c, "SYNC_TARGET_SYNC", std::to_string(*id), h.Status, Json{{"history_id", h.ID}, {"commit", h.GitCommitSHA}});
  ok(c, Json{{"sync_target_id", *id}, {"status", h.Status}, {"sync_history", hub::RecordJson(h)}});
}

void Handler::handleSyncTargetRollback(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  if (auto t = accessibleTarget(c, *id); !t) return fail(c, t.error());
  auto entries = d_.history->ListByTarget(c, *id);
  if (!entries) return fail(c, entries.error());
  // Must precede back(), which is undefined on an empty list.
  if (entries->empty()) return fail(c, access::InvalidRequest(fmt::format("sync target {} 无同步历史可回滚", *id)));
  // The rollback is based on the last entry of ListByTarget, the one the history route shows
  // first. The id is kept because the rollback makes a new entry with its own id, and the answer
  // reports both.
  const uint64_t based_on = entries->back().ID;
  auto run = d_.engine->Rollback(c, based_on, envelope::currentUsername(c));
  if (!run) return fail(c, run.Err);
  const SyncHistory& h = *run.History;
  audit(c, "SYNC_TARGET_ROLLBACK", std::to_string(*id), h.Status,
        Json{{"history_id", based_on}, {"new_history_id", h.ID}});
  ok(c, Json{{"sync_target_id", *id},
             {"status", h.Status},
             {"rollback_history", hub::RecordJson(h)},
             {"based_on_history_id", based_on}});
}

// Shared by pause and resume, which differ only in status and audit event. The status is stored
// before the reload, so that the schedule is rebuilt from the new value. Repeating a pause takes
// the same path again.
void Handler::setTargetStatus(http::Context& c, const char* status, const char* event) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  if (auto t = accessibleTarget(c, *id); !t) return fail(c, t.error());
  if (auto st = d_.targets->UpdateStatus(c, *id, status); !st) return fail(c, st.error());
  d_.engine->ReloadScheduledTargets(c);
  audit(c, event, std::to_string(*id), "success", Json::object());
  ok(c, Json{{"id", *id}, {"status", status}});
}

void Handler::handlePauseSyncTarget(http::Context& c) const { setTargetStatus(c, kStatusPaused, "SYNC_TARGET_PAUSE"); }

void Handler::handleResumeSyncTarget(http::Context& c) const {
  setTargetStatus(c, kStatusActive, "SYNC_TARGET_RESUME");
}

void Handler::handleSyncTargetHistory(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  if (auto t = accessibleTarget(c, *id); !t) return fail(c, t.error());
  auto entries = d_.history->ListByTarget(c, *id);
  if (!entries) return fail(c, entries.error());
  // Turns the list round for the answer, so the entry that rollback would use stands first. A
  // change to the order of ListByTarget affects both handlers.
  std::reverse(entries->begin(), entries->end());
  ok(c, rows(*entries));
}

void Handler::handleSyncTargetDrift(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  if (auto t = accessibleTarget(c, *id); !t) return fail(c, t.error());
  auto entries = d_.history->ListByTarget(c, *id);
  if (!entries) return fail(c, entries.error());
  // Gathers the desired states the target's runs have touched. The set drops repeats: if two runs
  // both name states 9 and 5, List is called once for 5 and once for 9, and the events come
  // grouped in ascending order of state id.
  std::set<uint64_t> states;
  for (const auto& h : *entries) {
    auto items = ParseSummary(h.OperationSummary);
    // An entry whose summary cannot be parsed is passed over, so one such entry does not hide the
    // drift of the others.
    if (!items) continue;
    for (const auto& item : *items)
      if (item.DesiredStateID != 0) states.insert(item.DesiredStateID);
  }
  Json events = Json::array();
  for (uint64_t state : states) {
    auto found = d_.drift->List(c, state, "", 0);
    // Unlike an unreadable summary, a failed query ends the request, so the answer is never a
    // partial list of events.
    if (!found) return fail(c, found.error());
    for (const auto& e : *found) events.push_back(hub::RecordJson(e));
  }
  // Read before events is moved into the answer.
  const size_t count = events.size();
  ok(c, Json{{"sync_target_id", *id}, {"count", count}, {"events", std::move(events)}});
}

void Handler::handleGetSyncHistory(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto h = accessibleHistory(c, *id);
  if (!h) return fail(c, h.error());
  ok(c, hub::RecordJson(*h));
}

// ---- the signed webhook

void Handler::handleGitWebhook(http::Context& c) const {
  // No project access is checked here, as the caller is identified by the signature alone. All
  // refusals come before the targets are listed, so a request without a valid signature starts no
  // sync.
  auto id = scope::parseIDParam(c, "repo_id");
  if (!id) return fail(c, id.error());
  auto repo = d_.repos->GetByID(c, *id);
  if (!repo) return fail(c, repo.error());
  if (!*repo) return fail(c, access::NotFound(fmt::format("git repository {} not found", *id)));
  // Cuts the body to the signed part. A sender of a longer body has to compute its signature over
  // the first kWebhookBodyLimit bytes, not over the whole.
  const std::string_view body = std::string_view(c.Body()).substr(0, kWebhookBodyLimit);
  if ((*repo)->WebhookSecret.empty())
    return fail(c, webhookRefusal(
                       "webhook 未配置 webhook_secret，已拒绝匿名回调（GITOPS_WEBHOOK_REQUIRE_SECRET 严格模式）"));
  // A stored secret that does not decrypt is never the key.
  auto secret = crypto::DecryptSecret((*repo)->WebhookSecret, d_.master_key);
  // The caller gets the same text as for a wrong signature, while the log alone carries the actual
  // cause.
  if (!secret) {
    d_.logger.Error("webhook_secret 无法解密，已拒绝回调", {{"repo_id", *id}, {"error", ErrorText(secret.error())}});
    return fail(c, webhookRefusal("webhook 签名校验失败"));
  }
  const std::string given(text::TrimSpace(c.Header(kSignatureHeader)));
  if (given.empty())
    return fail(c, webhookRefusal("webhook 已配置 webhook_secret，请求必须携带 X-Meravoy-Signature 签名头"));
  // The key is the decrypted secret's raw bytes and the result is hex text, 64 characters for
  // SHA-256. The header is compared as it stands apart from trimming, so a prefix before the
  // digits makes it fail.
  const std::string want = crypto::HmacSha256Hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size()), body);
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides
  // and would run past a shorter header. Its running time does not depend on where the bytes
  // differ, so timing does not reveal how much of a guess was right.
  if (given.size() != want.size() || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0)
    return fail(c, webhookRefusal("webhook 签名校验失败"));

  auto targets = d_.targets->ListByRepo(c, *id);
  if (!targets) return fail(c, targets.error());
  std::vector<SyncTarget> eligible;
  // A push runs only active targets whose policy is auto or scheduled. A paused auto target is
  // left out, and so is an active one with another policy, which a manual refresh would still
  // sync.
  std::copy_if(targets->begin(), targets->end(), std::back_inserter(eligible), [](const SyncTarget& t) {
    return t.Status == kStatusActive && (t.SyncPolicy == kPolicyAuto || t.SyncPolicy == kPolicyScheduled);
  });
  size_t triggered = 0, failed = 0;
  Json lists = syncEach(c, eligible, kTriggerWebhook, "webhook", triggered, failed);
  // Audited as failed only if something ran and nothing succeeded: 0 triggered and 2 failed is
  // "failed", 1 and 2 is "success", and so is 0 and 0 when no target was eligible. The HTTP answer
  // is ok in each case and lists both groups.
  const bool all_failed = failed > 0 && triggered == 0;
  audit(c, "GIT_WEBHOOK", std::to_string(*id), all_failed ? "failed" : "success",
        Json{{"triggered", triggered}, {"failed", failed}});
  ok(c, Json{{"repo_id", *id}, {"triggered", std::move(lists["triggered"])}, {"failed", std::move(lists["failed"])}});
}

}  // namespace vantri::dorvane::gitops
