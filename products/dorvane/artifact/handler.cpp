/*
 * Each handler turns one HTTP request into calls on the registry, the clean-up service or a
 * repository, and answers through the envelope helpers. Control leaves at the first failing step
 * with that step's error, so the order of the steps decides which error a caller sees when several
 * apply. Routes that name an artifact or policy go through accessibleArtifact or accessiblePolicy,
 * which load the row and check its project before anything is changed. The handler keeps no state
 * of its own between requests; its const methods only use the members set at construction. Audit
 * events are sent after the work has succeeded.
 */
#include "products/dorvane/artifact/handler.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/hub/json.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::artifact {

using envelope::fail;
using envelope::ok;
using envelope::okStatus;

namespace {

// Starts from an explicit empty array, so no rows are answered as [] and not as null.
template <class T>
Json listJson(const std::vector<T>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(hub::RecordJson(r));
  return out;
}

// A list of texts: absent or null leaves `out` unset.
Status tagsMember(const Json& body, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  std::vector<std::string> tags;
  // An empty array passes this check and ends as a set but empty list, which is how an update
  // clears the tags of a policy.
  bool texts = it->is_array();
  if (texts) {
    for (const auto& t : *it) {
      if (!t.is_string()) {
        texts = false;
        break;
      }
      tags.push_back(t.get<std::string>());
    }
  }
  if (!texts)
    return Fail(ierr::NewInvalidRequestError(fmt::format("invalid JSON body: \"{}\" must be a list of texts", key)));
  // Assigned only once the whole list has passed: for ["a", 1] the loop stops at the 1 and `out`
  // stays unset, with no half-read list left behind.
  out = std::move(tags);
  return {};
}

// The members of a policy body that are present (and not null).
struct policyFields {
  // Optionals keep "not sent" apart from a sent zero or empty value: {"keep_days":0} sets 0 on an
  // update, while {} keeps the stored number.
  std::optional<std::string> scope;
  std::optional<int64_t> keep_count, keep_days;
  std::optional<std::vector<std::string>> keep_tags;
  std::optional<bool> enabled;
};

// Reads into a local first, so a value of the wrong type returns the error of envelope::member and
// leaves `out` unset.
template <class T>
Status optionalMember(const Json& body, const char* key, std::optional<T>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  T v{};
  VT_CHECK(envelope::member(body, key, v));
  out = std::move(v);
  return {};
}

// Shared by creation and update. It applies no defaults, because absence means a default value in
// the first and "keep what is stored" in the second. The members are read in this order and the
// first bad one decides the error; members not named here are ignored.
Result<policyFields> readPolicyFields(const Json& body) {
  policyFields f;
  VT_CHECK(optionalMember(body, "scope", f.scope));
  VT_CHECK(optionalMember(body, "keep_count", f.keep_count));
  VT_CHECK(optionalMember(body, "keep_days", f.keep_days));
  VT_CHECK(tagsMember(body, "keep_tags", f.keep_tags));
  VT_CHECK(optionalMember(body, "enabled", f.enabled));
  return f;
}

}  // namespace

Handler::Handler(db::Database db, std::shared_ptr<RegistryService> registry,
                 std::shared_ptr<LifecycleService> lifecycle, std::shared_ptr<ArtifactRepository> artifacts,
                 std::shared_ptr<CleanupPolicyRepository> policies, envelope::AuditFunc audit)
    : db_(std::move(db)),
      registry_(std::move(registry)),
      lifecycle_(std::move(lifecycle)),
      artifacts_(std::move(artifacts)),
      policies_(std::move(policies)),
      audit_(std::move(audit)) {}

// The permission is only data in the table; nothing in this method enforces it.
std::vector<envelope::Route> Handler::Routes() const {
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    // The inner lambda copies `h` and the bare `this`, so it outlives `bind` but does not keep the
    // Handler alive. Whoever mounts the routes must hold the Handler for as long as they can be
    // called.
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  return {
      {"POST", "/projects/:id/artifacts", "artifact:write", bind(&Handler::handleCreateArtifact)},
      {"GET", "/projects/:id/artifacts", "artifact:read", bind(&Handler::handleListArtifacts)},
      {"GET", "/artifacts/:id", "artifact:read", bind(&Handler::handleGetArtifact)},
      {"DELETE", "/artifacts/:id", "artifact:write", bind(&Handler::handleDeleteArtifact)},
      {"GET", "/artifacts/:id/deployments", "artifact:read", bind(&Handler::handleListArtifactDeployments)},
      {"GET", "/projects/:id/artifacts/search", "artifact:read", bind(&Handler::handleSearchArtifacts)},
      {"GET", "/projects/:id/artifacts/versions", "artifact:read", bind(&Handler::handleListArtifactVersions)},
      {"POST", "/artifacts/:id/tags", "artifact:write", bind(&Handler::handleAddArtifactTag)},
      {"DELETE", "/artifacts/:id/tags/:tag", "artifact:write", bind(&Handler::handleRemoveArtifactTag)},
      {"POST", "/projects/:id/cleanup/run", "artifact:execute", bind(&Handler::handleRunCleanup)},
      {"GET", "/projects/:id/cleanup-policies", "artifact:read", bind(&Handler::handleListCleanupPolicies)},
      {"POST", "/projects/:id/cleanup-policies", "artifact:write", bind(&Handler::handleCreateCleanupPolicy)},
      {"PUT", "/cleanup-policies/:id", "artifact:write", bind(&Handler::handleUpdateCleanupPolicy)},
      {"DELETE", "/cleanup-policies/:id", "artifact:write", bind(&Handler::handleDeleteCleanupPolicy)},
  };
}

// The callback may be empty, in which case nothing is reported. The result is fixed to "success",
// so call this only after the work is done. Creation, deletion and the clean-up run use it; tag
// and policy changes send no event.
void Handler::audit(http::Context& c, const std::string& event, const std::string& ref, const Json& details) const {
  if (audit_) audit_(c, event, ref, "success", details);
}

// The project is known only from the loaded row, so the access check has to come last. A malformed
// id fails before any lookup, and a missing artifact is answered as not found before access is
// considered.
Result<Artifact> Handler::accessibleArtifact(http::Context& c) const {
  VT_TRY(auto id, scope::parseIDParam(c, "id"));
  VT_TRY(auto a, registry_->Get(c, id));
  VT_CHECK(scope::checkProjectAccessible(c, db_, a.ProjectID));
  return a;
}

Result<CleanupPolicy> Handler::accessiblePolicy(http::Context& c) const {
  VT_TRY(auto id, scope::parseIDParam(c, "id"));
  VT_TRY(auto p, policies_->GetByID(c, id));
  // The lookup can succeed without finding a row, so the empty optional is turned into the
  // not-found error here, before `p` is dereferenced for its project.
  if (!p) return Fail(access::NotFound(fmt::format("cleanup policy not found: {}", id)));
  VT_CHECK(scope::checkProjectAccessible(c, db_, p->ProjectID));
  return std::move(*p);
}

// The body is decoded and parsed before the project is looked up, so a malformed body sent to a
// missing project is answered with the body error.
void Handler::handleCreateArtifact(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto req = ParseRegisterRequest(*body);
  if (!req) return fail(c, req.error());
  if (auto st = scope::checkProjectExists(c, db_, *project_id); !st) return fail(c, st.error());
  // The registrant is the caller, whatever the body names.
  req->CreatedBy = envelope::currentUsername(c);
  auto a = registry_->Register(c, *project_id, *req);
  if (!a) return fail(c, a.error());
  // Reached only when registration succeeded, so a name and version conflict leaves no event. The
  // reference is the new artifact's id as text.
  audit(c, "ARTIFACT_CREATE", std::to_string(a->ID),
        Json{{"project_id", a->ProjectID}, {"name", a->Name}, {"version", a->Version}, {"type", a->Type}});
  okStatus(c, 201, hub::RecordJson(*a));
}

void Handler::handleListArtifacts(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto rows = registry_->List(c, *project_id, 0, 0);
  if (!rows) return fail(c, rows.error());
  ok(c, listJson(*rows));
}

void Handler::handleGetArtifact(http::Context& c) const {
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  ok(c, hub::RecordJson(*a));
}

void Handler::handleDeleteArtifact(http::Context& c) const {
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  if (auto st = deleteArtifact(c, *artifacts_, registry_->Dir(), *a); !st) return fail(c, st.error());
  // `a` is the copy loaded before the deletion, so its id, name and version can still be reported
  // once the row is gone.
  audit(c, "ARTIFACT_DELETE", std::to_string(a->ID), Json{{"name", a->Name}, {"version", a->Version}});
  ok(c, Json{{"deleted", a->ID}});
}

void Handler::handleListArtifactDeployments(http::Context& c) const {
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  auto rows = registry_->ListDeployments(c, a->ID);
  if (!rows) return fail(c, rows.error());
  ok(c, listJson(*rows));
}

void Handler::handleSearchArtifacts(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  // The search text is passed on as received, and a request without `q` is not refused.
  auto rows = registry_->Search(c, *project_id, c.Query("q"), 0, 0);
  if (!rows) return fail(c, rows.error());
  ok(c, listJson(*rows));
}

void Handler::handleListArtifactVersions(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  // The trimmed name is used for both the lookup and the answer: " svc " is looked up and echoed
  // as "svc". A name of spaces only becomes empty and is refused before the registry is asked.
  const std::string name(text::TrimUnicodeSpace(c.Query("name")));
  if (name.empty()) return fail(c, access::InvalidRequest("name 查询参数不能为空"));
  auto versions = registry_->Versions(c, *project_id, name);
  if (!versions) return fail(c, versions.error());
  ok(c, Json{{"name", name}, {"versions", *versions}});
}

void Handler::handleAddArtifactTag(http::Context& c) const {
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string tag;
  if (auto st = envelope::member(*body, "tag", tag); !st) return fail(c, st.error());
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  // The tag goes on as sent, since this handler neither trims it nor tests for blanks. The answer
  // is built from `changed`, because `a` still holds the row as it was before the tag was added.
  auto changed = registry_->AddTag(c, a->ID, tag);
  if (!changed) return fail(c, changed.error());
  ok(c, hub::RecordJson(*changed));
}

void Handler::handleRemoveArtifactTag(http::Context& c) const {
  const std::string tag = c.Param("tag");
  // Trimming serves only this test. The tag goes to RemoveTag with its spaces kept, and a blank
  // one is refused before the artifact is loaded.
  if (text::TrimUnicodeSpace(tag).empty()) return fail(c, access::InvalidRequest("路径参数 tag 不能为空"));
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  auto changed = registry_->RemoveTag(c, a->ID, tag);
  if (!changed) return fail(c, changed.error());
  ok(c, hub::RecordJson(*changed));
}

void Handler::handleRunCleanup(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto r = lifecycle_->Cleanup(c, *project_id);
  if (!r) return fail(c, r.error());
  // A successful run is reported even when it deleted nothing. The reference is the project id
  // here, not an artifact id.
  audit(c, "ARTIFACT_CLEANUP_RUN", std::to_string(*project_id),
        Json{{"deleted", r->DeletedArtifacts}, {"freed_bytes", r->FreedBytes}});
  ok(c, ToJson(*r));
}

void Handler::handleListCleanupPolicies(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto rows = policies_->ListByProject(c, *project_id);
  if (!rows) return fail(c, rows.error());
  ok(c, listJson(*rows));
}

void Handler::handleCreateCleanupPolicy(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto f = readPolicyFields(*body);
  if (!f) return fail(c, f.error());
  if (auto st = scope::checkProjectExists(c, db_, *project_id); !st) return fail(c, st.error());
  CleanupPolicy p;
  p.ProjectID = *project_id;
  const std::string scope_text = f->scope.value_or("");
  // A missing, null or blank scope falls back to the project scope. Any other text is stored as
  // sent, so surrounding spaces are kept.
  p.Scope = text::TrimUnicodeSpace(scope_text).empty() ? std::string(kScopeProject) : scope_text;
  p.KeepCount = f->keep_count.value_or(0);
  p.KeepDays = f->keep_days.value_or(0);
  // Without keep_tags the field stays as CleanupPolicy initialises it, which is different from
  // storing an empty list.
  if (f->keep_tags) p.KeepTags = JSON::From(Json(*f->keep_tags));
  // A new policy is active unless the body says otherwise.
  p.Enabled = f->enabled.value_or(true);
  if (auto st = policies_->Create(c, p); !st) return fail(c, st.error());
  okStatus(c, 201, hub::RecordJson(p));
}

// A partial update: members that are absent or null keep their stored values. The body is checked
// first, so a bad one is refused before the policy is loaded.
void Handler::handleUpdateCleanupPolicy(http::Context& c) const {
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  auto f = readPolicyFields(*body);
  if (!f) return fail(c, f.error());
  auto p = accessiblePolicy(c);
  if (!p) return fail(c, p.error());
  // Update receives both the changed policy and the one that was read. The copy must be taken
  // before the first assignment below, or the two would be equal.
  const CleanupPolicy read = *p;
  // No fallback applies here, unlike in creation: a sent "" is stored as "".
  if (f->scope) p->Scope = *f->scope;
  if (f->keep_count) p->KeepCount = *f->keep_count;
  if (f->keep_days) p->KeepDays = *f->keep_days;
  if (f->keep_tags) p->KeepTags = JSON::From(Json(*f->keep_tags));
  if (f->enabled) p->Enabled = *f->enabled;
  if (auto st = policies_->Update(c, *p, read); !st) return fail(c, st.error());
  ok(c, hub::RecordJson(*p));
}

// Loading the policy first gives the not-found and access errors before anything is deleted.
void Handler::handleDeleteCleanupPolicy(http::Context& c) const {
  auto p = accessiblePolicy(c);
  if (!p) return fail(c, p.error());
  if (auto st = policies_->Delete(c, p->ID); !st) return fail(c, st.error());
  ok(c, Json{{"deleted", p->ID}});
}

// The arguments are taken by value and moved through, so the Handler shares ownership of the
// services with the caller.
std::shared_ptr<Handler> NewHandler(db::Database db, std::shared_ptr<RegistryService> registry,
                                    std::shared_ptr<LifecycleService> lifecycle,
                                    std::shared_ptr<ArtifactRepository> artifacts,
                                    std::shared_ptr<CleanupPolicyRepository> policies, envelope::AuditFunc audit) {
  return std::make_shared<Handler>(std::move(db), std::move(registry), std::move(lifecycle), std::move(artifacts),
                                   std::move(policies), std::move(audit));
}

}  // namespace vantri::dorvane::artifact
