/*
 * Serves the HTTP routes for config templates, secrets and a project's encryption settings.
 * Routes() ties a method and path to a handler, which parses the path id and other input, calls
 * the repositories, the renderer or the secret manager held in d_, and answers with JSON through
 * ok, okStatus or fail. Routes on a single record load the row first, because the project to check
 * is known only from that row. Handlers are const and keep request data in locals, and they stop
 * at the first failure. Secret rotation and decryption also report to the audit hook.
 */
#include "products/dorvane/configmgr/handler.h"

#include <fmt/format.h>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/hub/json.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::configmgr {

using envelope::fail;
using envelope::member;
using envelope::ok;

namespace {

// 1 << 20 is 1,048,576 bytes. It bounds the body that handleUpdateEncryptionConfig parses for
// itself; the other handlers with a body go through objectBody.
constexpr size_t kBodyLimit = 1 << 20;

Error templateNotFound(uint64_t id) { return ierr::NewNotFoundError("config template not found: " + std::to_string(id)); }
Error secretNotFoundAt(uint64_t id) { return ierr::NewNotFoundError("secret not found: " + std::to_string(id)); }

// Arrays, strings and numbers are valid JSON but are refused here, so callers can look up members
// without testing the type again.
Result<Json> objectBody(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: the body must be a JSON object"));
  return body;
}

// A query id that must be there: absent or blank is `missing`.
Result<uint64_t> requiredQueryID(const http::Context& c, std::string_view name, const char* missing) {
  VT_TRY(auto id, envelope::parseQueryID(c, name));
  // parseQueryID reports an absent id as 0 and not as an error, so the required check has to be
  // made here.
  if (id == 0) return Fail(ierr::NewInvalidRequestError(missing));
  return id;
}

}  // namespace

std::shared_ptr<Handler> NewHandler(HandlerDeps deps) { return std::make_shared<Handler>(std::move(deps)); }

// Under /projects the :id segment is the project, elsewhere it is the template or secret, which is
// why handlers read the same "id" parameter into either pid or id. A new handler needs an entry in
// this table to be reachable through it.
std::vector<envelope::Route> Handler::Routes() const {
  // Turns a member function pointer into a plain callable. The callable holds a bare this, so the
  // Handler must outlive the routes it returned.
  auto bind = [this](void (Handler::*h)(http::Context&) const) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  return {
      {"POST", "/projects/:id/config-templates", "config:write", bind(&Handler::handleCreateConfigTemplate)},
      {"GET", "/projects/:id/config-templates", "config:read", bind(&Handler::handleListConfigTemplates)},
      {"GET", "/config-templates/:id", "config:read", bind(&Handler::handleGetConfigTemplate)},
      {"PUT", "/config-templates/:id", "config:write", bind(&Handler::handleUpdateConfigTemplate)},
      {"DELETE", "/config-templates/:id", "config:write", bind(&Handler::handleDeleteConfigTemplate)},
      {"POST", "/config-templates/:id/render", "config:execute", bind(&Handler::handleRenderConfigTemplate)},
      {"POST", "/config-templates/:id/diff", "config:execute", bind(&Handler::handleDiffConfigTemplate)},
      {"POST", "/projects/:id/secrets", "config:write", bind(&Handler::handleCreateSecret)},
      {"GET", "/projects/:id/secrets", "config:read", bind(&Handler::handleListSecrets)},
      {"GET", "/secrets/:id", "config:read", bind(&Handler::handleGetSecret)},
      {"PUT", "/secrets/:id", "config:write", bind(&Handler::handleUpdateSecret)},
      {"DELETE", "/secrets/:id", "config:write", bind(&Handler::handleDeleteSecret)},
      {"POST", "/secrets/:id/rotate", "config:execute", bind(&Handler::handleRotateSecret)},
      {"POST", "/secrets/:id/decrypt", "config:execute", bind(&Handler::handleDecryptSecret)},
      {"POST", "/projects/:id/secrets/rotate-batch", "config:execute", bind(&Handler::handleRotateSecretsBatch)},
      {"GET", "/secrets/:id/sealed-yaml", "config:read", bind(&Handler::handleSealedSecretYAML)},
      {"GET", "/projects/:id/encryption-config", "config:read", bind(&Handler::handleGetEncryptionConfig)},
      {"PUT", "/projects/:id/encryption-config", "config:write", bind(&Handler::handleUpdateEncryptionConfig)},
  };
}

void Handler::audit(http::Context& c, const std::string& event, uint64_t ref, const std::string& result,
                    const Json& details) const {
  // The audit hook is optional: when none was supplied the event is dropped and the request goes
  // on as usual.
  if (d_.audit) d_.audit(c, event, envelope::strconvUint(ref), result, details);
}

// Lookup and access check in one step for the template routes. A missing row gives not found
// before any access check, since without the row there is no project to check. The caller gets its
// own copy, which the update handler edits freely.
Result<ConfigTemplate> Handler::accessibleTemplate(http::Context& c, uint64_t id) const {
  VT_TRY(auto tpl, d_.repos.Templates->GetByID(c.Ctx(), id));
  if (!tpl) return Fail(templateNotFound(id));
  VT_CHECK(scope::checkProjectAccessible(c, d_.db, tpl->ProjectID));
  return *tpl;
}

// Unlike accessibleTemplate this makes no access check. Callers must run checkProjectAccessible on
// the returned ProjectID themselves; keeping it apart lets handleRotateSecret audit a refusal with
// the secret's project and name.
Result<Secret> Handler::findSecret(http::Context& c, uint64_t id) const {
  VT_TRY(auto s, d_.repos.Secrets->GetByID(c.Ctx(), id));
  if (!s) return Fail(secretNotFoundAt(id));
  return *s;
}

// Keeps a template from pointing at another project's repository: with repository 5 owned by
// project 3, a template of project 7 is refused as an invalid request, while an unknown repository
// is not found. Callers skip this for id 0, which means that no repository is set.
Status Handler::checkRepoOfProject(http::Context& c, uint64_t repo_id, uint64_t project_id) const {
  VT_TRY(auto repo, d_.git_repos->GetByID(c.Ctx(), repo_id));
  if (!repo) return Fail(ierr::NewNotFoundError(fmt::format("git repository {} not found", repo_id)));
  if (repo->ProjectID != project_id)
    return Fail(ierr::NewInvalidRequestError(fmt::format("git repository {} 不属于项目 {}", repo_id, project_id)));
  return {};
}

// ---- templates

void Handler::handleCreateConfigTemplate(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  // Type starts empty so that a body without a type, or with an empty one, ends in
  // kDefaultTemplateType further down.
  ConfigTemplate t{.ProjectID = *pid, .Type = ""};
  // The braced list runs every member call, left to right, before the loop looks at a result. With
  // several bad members the reply therefore names the first one in list order.
  for (auto st : {member(*body, "name", t.Name), member(*body, "type", t.Type), member(*body, "git_repo_id", t.GitRepoID),
                  member(*body, "git_path", t.GitPath), member(*body, "description", t.Description)})
    if (!st) return fail(c, st.error());
  // The schema may be any JSON value, so it is taken from the body as it is instead of through a
  // typed member read. Without the key, t.Schema keeps its initial value.
  if (auto it = body->find("schema"); it != body->end()) t.Schema = JSON::From(*it);
  if (auto st = scope::checkProjectExists(c.Ctx(), d_.db, *pid); !st) return fail(c, st.error());
  // Trimming serves only the test: a name of blanks is refused, but " web " is stored with its
  // spaces.
  if (text::TrimSpace(t.Name).empty()) return fail(c, ierr::NewInvalidRequestError("name 不能为空"));
  if (t.Type.empty()) t.Type = kDefaultTemplateType;
  if (t.GitRepoID != 0)
    if (auto st = checkRepoOfProject(c, t.GitRepoID, *pid); !st) return fail(c, st.error());
  if (auto st = d_.repos.Templates->Create(c.Ctx(), t); !st) return fail(c, st.error());
  // The reply is built from t after Create has run on it, with status 201 in place of the usual
  // ok.
  envelope::okStatus(c, 201, hub::RecordJson(t));
}

void Handler::handleListConfigTemplates(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto list = d_.repos.Templates->ListByProject(c.Ctx(), *pid);
  if (!list) return fail(c, list.error());
  // Starting from an explicit array makes a project without templates answer [] and not null.
  Json out = Json::array();
  for (const auto& t : *list) out.push_back(hub::RecordJson(t));
  ok(c, std::move(out));
}

void Handler::handleGetConfigTemplate(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto t = accessibleTemplate(c, *id);
  if (!t) return fail(c, t.error());
  ok(c, hub::RecordJson(*t));
}

// A partial update: members left out of the body keep their stored values. The body is parsed and
// its types checked before the row is loaded, so a malformed request costs no query.
void Handler::handleUpdateConfigTemplate(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  // Optionals tell an absent member from one given as empty or 0. {"description": ""} clears the
  // description, while {} leaves it alone.
  std::optional<std::string> name, type, git_path, description;
  std::optional<uint64_t> repo;
  for (auto st : {member(*body, "name", name), member(*body, "type", type), member(*body, "git_path", git_path),
                  member(*body, "description", description), member(*body, "git_repo_id", repo)})
    if (!st) return fail(c, st.error());
  auto t = accessibleTemplate(c, *id);
  if (!t) return fail(c, t.error());
  // This copy must be taken before the edits below, because Update receives both the edited row
  // and the row as it was read.
  const ConfigTemplate read = *t;
  if (name) t->Name = *name;
  if (type) t->Type = *type;
  if (git_path) t->GitPath = *git_path;
  if (description) t->Description = *description;
  if (repo) {
    // An id of 0 detaches the template from its repository, so there is nothing to look up. Other
    // ids are checked against the template's stored project, as this route has no project in its
    // path.
    if (*repo != 0)
      if (auto st = checkRepoOfProject(c, *repo, t->ProjectID); !st) return fail(c, st.error());
    t->GitRepoID = *repo;
  }
  if (auto it = body->find("schema"); it != body->end()) t->Schema = JSON::From(*it);
  if (auto st = d_.repos.Templates->Update(c.Ctx(), *t, read); !st) return fail(c, st.error());
  ok(c, hub::RecordJson(*t));
}

void Handler::handleDeleteConfigTemplate(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto t = accessibleTemplate(c, *id);
  if (!t) return fail(c, t.error());
  if (auto st = d_.repos.Templates->Delete(c.Ctx(), *id); !st) return fail(c, st.error());
  ok(c, Json{{"deleted", *id}});
}

// The access check has to come before Render, which is handed only ids and the plain context, not
// the HTTP request that checkProjectAccessible works from.
void Handler::handleRenderConfigTemplate(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto env = requiredQueryID(c, "environment_id", "environment_id 查询参数不能为空");
  if (!env) return fail(c, env.error());
  auto t = accessibleTemplate(c, *id);
  if (!t) return fail(c, t.error());
  auto yaml = d_.render->Render(c.Ctx(), *id, *env, {});
  if (!yaml) return fail(c, yaml.error());
  ok(c, Json{{"template_id", *id}, {"environment_id", *env}, {"rendered", *yaml}});
}

void Handler::handleDiffConfigTemplate(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto a = envelope::parseQueryID(c, "env_a");
  if (!a) return fail(c, a.error());
  auto b = envelope::parseQueryID(c, "env_b");
  if (!b) return fail(c, b.error());
  // Both ids are parsed first, so a malformed one fails with its own parse error; only then does a
  // missing one, seen as 0, give this shared message.
  if (*a == 0 || *b == 0) return fail(c, ierr::NewInvalidRequestError("env_a 与 env_b 查询参数不能为空"));
  auto t = accessibleTemplate(c, *id);
  if (!t) return fail(c, t.error());
  auto diff = d_.render->Diff(c.Ctx(), *id, *a, *b, {});
  if (!diff) return fail(c, diff.error());
  // Diff hands back JSON as text. Parsing it nests the result in the reply as real JSON instead of
  // one quoted string. A parse failure is reported as an internal error, because the text was
  // produced by the renderer and not sent by the client.
  auto lines = json::ParseExact(*diff, true);
  if (!lines) return fail(c, ierr::NewInternalServerError("解析 Diff 结果失败: " + ErrorText(lines.error())));
  ok(c, Json{{"template_id", *id}, {"env_a", *a}, {"env_b", *b}, {"diff", std::move(*lines)}});
}

// ---- secrets

void Handler::handleCreateSecret(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  std::string name, plaintext, description;
  for (auto st : {member(*body, "name", name), member(*body, "plaintext", plaintext),
                  member(*body, "description", description)})
    if (!st) return fail(c, st.error());
  if (auto st = scope::checkProjectExists(c.Ctx(), d_.db, *pid); !st) return fail(c, st.error());
  // Encrypt also creates the row: the ID it returns is used for the steps that follow. It takes no
  // description, so a non-empty one is written separately.
  auto s = d_.secrets->Encrypt(c.Ctx(), *pid, name, plaintext, envelope::currentUsername(c));
  if (!s) return fail(c, s.error());
  if (!description.empty())
    if (auto st = d_.repos.Secrets->UpdateDescription(c.Ctx(), s->ID, description); !st) return fail(c, st.error());
  // The reply comes from GetMeta, read after the description was written so that it is included,
  // and not from the Secret that Encrypt returned.
  auto meta = d_.secrets->GetMeta(c.Ctx(), s->ID);
  if (!meta) return fail(c, meta.error());
  envelope::okStatus(c, 201, std::move(*meta));
}

void Handler::handleListSecrets(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto list = d_.secrets->List(c.Ctx(), *pid);
  if (!list) return fail(c, list.error());
  ok(c, std::move(*list));
}

void Handler::handleGetSecret(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto s = findSecret(c, *id);
  if (!s) return fail(c, s.error());
  if (auto st = scope::checkProjectAccessible(c, d_.db, s->ProjectID); !st) return fail(c, st.error());
  auto meta = d_.secrets->GetMeta(c.Ctx(), *id);
  if (!meta) return fail(c, meta.error());
  ok(c, std::move(*meta));
}

// Only the description can be changed here; other members, such as plaintext, are ignored. A body
// without a description writes nothing and still answers with the current metadata.
void Handler::handleUpdateSecret(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = objectBody(c);
  if (!body) return fail(c, body.error());
  std::optional<std::string> description;
  if (auto st = member(*body, "description", description); !st) return fail(c, st.error());
  auto s = findSecret(c, *id);
  if (!s) return fail(c, s.error());
  if (auto st = scope::checkProjectAccessible(c, d_.db, s->ProjectID); !st) return fail(c, st.error());
  if (description)
    if (auto st = d_.repos.Secrets->UpdateDescription(c.Ctx(), *id, *description); !st) return fail(c, st.error());
  auto meta = d_.secrets->GetMeta(c.Ctx(), *id);
  if (!meta) return fail(c, meta.error());
  ok(c, std::move(*meta));
}

void Handler::handleDeleteSecret(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto s = findSecret(c, *id);
  if (!s) return fail(c, s.error());
  // The check must stay ahead of Delete, which receives nothing but the context and the id.
  if (auto st = scope::checkProjectAccessible(c, d_.db, s->ProjectID); !st) return fail(c, st.error());
  if (auto st = d_.secrets->Delete(c.Ctx(), *id); !st) return fail(c, st.error());
  ok(c, Json{{"deleted", *id}});
}

void Handler::handleRotateSecret(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto s = findSecret(c, *id);
  if (!s) return fail(c, s.error());
  // A refused rotation is audited before the reply, with the reason. The project and name for that
  // entry come from the row loaded above.
  if (auto st = scope::checkProjectAccessible(c, d_.db, s->ProjectID); !st) {
    audit(c, "CONFIG_SECRET_ROTATE", *id, "denied",
          Json{{"project_id", s->ProjectID}, {"name", s->Name}, {"reason", ErrorText(st.error())}});
    return fail(c, st.error());
  }
  if (auto st = d_.secrets->Rotate(c.Ctx(), *id); !st) return fail(c, st.error());
  audit(c, "CONFIG_SECRET_ROTATE", *id, "success", Json{{"project_id", s->ProjectID}, {"name", s->Name}});
  auto meta = d_.secrets->GetMeta(c.Ctx(), *id);
  if (!meta) return fail(c, meta.error());
  ok(c, std::move(*meta));
}

// Looks the row up directly instead of through findSecret, so that a failed query and a missing
// row can be audited differently, as "failed" and "denied". Each way out after the id is parsed
// writes one audit entry before the reply; keep that when adding a return. The details carry the
// project, name or error, but not the plaintext.
void Handler::handleDecryptSecret(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto found = d_.repos.Secrets->GetByID(c.Ctx(), *id);
  if (!found) {
    audit(c, "CONFIG_SECRET_DECRYPT", *id, "failed", Json{{"error", "查询密文失败: " + ErrorText(found.error())}});
    return fail(c, found.error());
  }
  // found has two layers: the outer one says whether the query worked, the inner one whether a row
  // exists. Both must be tested before the double dereference below.
  if (!*found) {
    audit(c, "CONFIG_SECRET_DECRYPT", *id, "denied", Json{{"reason", "secret not found"}});
    return fail(c, secretNotFoundAt(*id));
  }
  // A reference into found, which therefore has to stay alive and unchanged until the handler
  // ends.
  const Secret& s = **found;
  if (auto st = scope::checkProjectAccessible(c, d_.db, s.ProjectID); !st) {
    audit(c, "CONFIG_SECRET_DECRYPT", *id, "denied",
          Json{{"project_id", s.ProjectID}, {"name", s.Name}, {"reason", ErrorText(st.error())}});
    return fail(c, st.error());
  }
  // The row just read goes to the manager, which reads it again only when
  // a rotation re-encrypted it meanwhile.
  auto plain = d_.secrets->Decrypt(c.Ctx(), s);
  if (!plain) {
    audit(c, "CONFIG_SECRET_DECRYPT", *id, "failed",
          Json{{"project_id", s.ProjectID}, {"name", s.Name}, {"error", ErrorText(plain.error())}});
    return fail(c, plain.error());
  }
  audit(c, "CONFIG_SECRET_DECRYPT", *id, "success", Json{{"project_id", s.ProjectID}, {"name", s.Name}});
  ok(c, Json{{"plaintext", std::move(*plain)}});
}

void Handler::handleRotateSecretsBatch(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  if (auto st = scope::checkProjectExists(c.Ctx(), d_.db, *pid); !st) return fail(c, st.error());
  auto out = d_.secrets->RotateBatch(c.Ctx(), *pid);
  // Err has to be tested before Result is dereferenced on the next line.
  if (out.Err) return fail(c, out.Err);
  const RotateBatchResult& r = *out.Result;
  // The audit reference is the project id here, not a secret id. Secrets that could not be rotated
  // show up in the failed count of the details and the reply.
  audit(c, "CONFIG_SECRET_ROTATE_BATCH", *pid, "success",
        Json{{"project_id", *pid}, {"total", r.Total}, {"rotated", r.Rotated}, {"failed", r.Failed}});
  ok(c, ToJson(r));
}

void Handler::handleSealedSecretYAML(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto s = findSecret(c, *id);
  if (!s) return fail(c, s.error());
  if (auto st = scope::checkProjectAccessible(c, d_.db, s->ProjectID); !st) return fail(c, st.error());
  const std::string doc = d_.secrets->ToSealedSecretYAML(*s);
  // ToSealedSecretYAML returns a bare string with no error, so an empty document is the only sign
  // of failure.
  if (doc.empty()) return fail(c, ierr::NewInternalServerError("生成 sealed-secret.yaml 失败"));
  ok(c, Json{{"filename", "sealed-secret.yaml"}, {"content", doc}});
}

// ---- encryption settings

void Handler::handleGetEncryptionConfig(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  auto row = d_.repos.Encryption->GetByProject(c.Ctx(), *pid);
  if (!row) return fail(c, row.error());
  // The query worked but the project has no settings yet. Reading does not create them; the
  // message sends the client to the PUT route, which does.
  if (!*row)
    return fail(c, ierr::NewNotFoundError("项目加密主密钥未初始化，请先调用 PUT /projects/:id/encryption-config"));
  ok(c, EncryptionSettingsJson(**row));
}

// Creates the settings when the project has none, then applies the optional changes. As the body
// may be blank, a bare PUT is enough to initialise a project and get its settings back. This is
// why objectBody is not used here.
void Handler::handleUpdateEncryptionConfig(http::Context& c) const {
  auto pid = scope::parseIDParam(c, "id");
  if (!pid) return fail(c, pid.error());
  if (auto st = scope::checkProjectExists(c.Ctx(), d_.db, *pid); !st) return fail(c, st.error());
  // The key text is for the program only: dropped here.
  if (auto key = d_.secrets->EnsureEncryptionConfig(c.Ctx(), *pid); !key) return fail(c, key.error());
  const std::string& raw = c.Body();
  const std::string_view body = std::string_view(raw).substr(0, std::min(raw.size(), kBodyLimit));
  std::optional<std::string> provider, description;
  if (!text::TrimSpace(body).empty()) {
    auto parsed = json::Parse(body);
    if (!parsed) return fail(c, ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(parsed.error())));
    if (!parsed->is_object())
      return fail(c, ierr::NewInvalidRequestError("invalid JSON body: the body must be a JSON object"));
    for (auto st : {member(*parsed, "provider", provider), member(*parsed, "description", description)})
      if (!st) return fail(c, st.error());
  }
  auto row = d_.repos.Encryption->GetByProject(c.Ctx(), *pid);
  if (!row) return fail(c, row.error());
  // EnsureEncryptionConfig has already succeeded, so a missing row at this point is an internal
  // error and not a 404 as in the GET handler.
  if (!*row) return fail(c, ierr::NewInternalServerError("encryption config 读取失败"));
  if (provider || description) {
    // Only these columns: the key material read here may be a rotation's
    // old key by now.
    const EncryptionConfig read = **row;
    // A provider of blanks falls back to kProviderAES and " x " is stored as "x", while an absent
    // provider keeps the stored value. A blank description, in contrast, is stored as empty.
    if (provider) {
      const std::string p(text::TrimSpace(*provider));
      (*row)->Provider = p.empty() ? std::string(kProviderAES) : p;
    }
    if (description) (*row)->Description = std::string(text::TrimSpace(*description));
    if (auto st = d_.repos.Encryption->Update(c.Ctx(), **row, read); !st) return fail(c, st.error());
  }
  ok(c, EncryptionSettingsJson(**row));
}

}  // namespace vantri::dorvane::configmgr
