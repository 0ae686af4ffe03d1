// The route table of the caldrin program: middleware, the public,
// authenticated and administrator groups, and the request helpers.

#include <filesystem>

#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/http/request_log.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/metrics/prometheus.h"
#include "platform/text/text.h"
#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/server.h"
#include "products/caldrin/server/dataset_wiring.h"
#include "products/caldrin/server/sync_wiring.h"
#include "products/caldrin/server/fusion_wiring.h"
#include "products/caldrin/server/notebook_wiring.h"
#include "products/caldrin/server/apps_wiring.h"
#include "products/caldrin/server/marketplace_wiring.h"
#include "products/caldrin/server/report_wiring.h"
#include "products/caldrin/server/mcp_wiring.h"
#include "products/caldrin/server/nexus_wiring.h"
#include "products/caldrin/writepath/executor.h"
#include "products/caldrin/server/query_wiring.h"
#include "products/caldrin/server/governance_wiring.h"
#include "products/caldrin/server/oversight_wiring.h"
#include "products/caldrin/server/stream_wiring.h"
#include "products/caldrin/server/openapi.h"
#include "products/caldrin/server/metric_wiring.h"
#include "products/caldrin/ontology/function_routes.h"
#include "products/caldrin/server/ml_wiring.h"
#include "products/caldrin/server/dashboard_wiring.h"
#include "products/caldrin/server/pipeline_wiring.h"

namespace vantri::caldrin::server {

namespace {

// The request value under which the authentication middleware keeps the
// admitted caller (std::shared_ptr<const auth::Caller>).
constexpr std::string_view kCallerKey = "caller";
// The key's scopes, set only for a request admitted by an API key.
constexpr std::string_view kAPIKeyScopesKey = "api_key_scopes";

// Writes the refusal and stops the handler chain in one call. It returns void so that a middleware
// can leave with "return refuse(...)"; the body has the same code and error fields as
// errorResponse.
void refuse(http::Context& c, int status, const char* code, const char* message) {
  c.AbortWithJSON(status, Json{{"code", code}, {"error", message}});
}

// A fixed answer that touches no dependency, so it only shows that the process serves requests.
// The readiness route calls it after its own database check has passed.
void health(http::Context& c) { c.JSON(200, Json{{"status", "ok"}, {"service", "vantri-action-caldrin"}}); }

}  // namespace

// Reads the value that authMiddleware stored. The any_cast needs exactly a std::string: a value of
// another type, like a missing one, falls through to the default instead of throwing.
std::string currentUserID(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kUserID))
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  // A request that carries no user id still gets a non-empty name, so a caller of this function
  // cannot detect a missing user by testing for an empty string.
  return "anonymous";
}

// For a request admitted by an API key this is the literal "apikey", not the owner's name;
// permissionUsername gives the stored name. Without a value the result is empty, unlike the
// "anonymous" of currentUserID.
std::string currentUsername(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kUsername))
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// Returns a copy of the roles taken from the admitted caller. The list is empty for an API key
// even when its owner is an administrator, so administrator checks go through Caller::Admin and
// not through this list.
std::vector<std::string> currentRoles(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kRoles))
    if (const auto* s = std::any_cast<std::vector<std::string>>(v)) return *s;
  return {};
}

// Returns a borrowed pointer: the shared_ptr kept in the request values owns the caller, so the
// pointer must not outlive them. It is null when authMiddleware has not admitted the request, and
// callers have to test for that.
const auth::Caller* currentCaller(const ctx::Context& c) {
  const std::any* v = c.Value(kCallerKey);
  if (!v) return nullptr;
  // The cast matches only the exact type std::shared_ptr<const auth::Caller>. Storing a pointer to
  // a non-const Caller under the same key would make this give null, and the request would look
  // unauthenticated.
  const auto* p = std::any_cast<std::shared_ptr<const auth::Caller>>(v);
  return p ? p->get() : nullptr;
}

// Maps an error to a response: a QuendelError supplies its own status, code and detail, and any
// other error becomes a 500. It does not stop the handler chain, so middleware has to call Abort
// afterwards, as authMiddleware and requireAdmin do.
void errorResponse(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  // A null err also arrives here, because the cast of a null pointer gives null; the conditional
  // then sends an empty error text instead of dereferencing it.
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

// Places the archives under the configured data path. An empty DataPath gives "data/archives",
// relative to the working directory, and "/srv/app" gives "/srv/app/archives".
std::string auditArchiveDir(const config::Config& cfg) {
  return (std::filesystem::path(cfg.App.DataPath.empty() ? std::string("data") : cfg.App.DataPath) / "archives")
      .string();
}

// Success carries the number 0 as its code, while the error bodies in this unit carry a string
// there, so a client can tell the two apart by that field.
void okResponse(http::Context& c, Json data, int status) { c.JSON(status, Json{{"code", 0}, {"data", std::move(data)}}); }

// Parses the request body and turns a failure into an invalid-request error with one uniform
// prefix, so that handlers can pass the error straight to errorResponse.
Result<Json> decodeJSON(const http::Context& c) {
  auto j = c.BodyJson();
  if (!j) {
    // The empty body is looked at only after parsing has failed, and gets a fixed text in place of
    // the parser's own.
    if (c.Body().empty()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: EOF"));
    // A decoder refusal already reads "invalid JSON body: " and its text.
    auto q = ierr::AsQuendel(j.error());
    // A 400 is handed on untouched; wrapping it below would repeat the "invalid JSON body: "
    // prefix.
    if (q && q->Status == 400) return Fail(j.error());
    // An error with another status is rebuilt as an invalid request and keeps only its text: the
    // Detail of a QuendelError, otherwise the general error text.
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + (q ? q->Detail : ErrorText(j.error()))));
  }
  return std::move(*j);
}

// Strict decimal parsing: the whole text must be digits, so "", "+5", "-1", " 7" and "7a" are
// refused. Leading zeros are accepted ("007" gives 7), and so is "0"; a caller that needs a
// positive id must check for that itself.
Result<uint64_t> parseUint(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return Fail(ierr::NewInvalidRequestError("invalid number: " + std::string(text)));
  for (char ch : text) {
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161 the digit 5 still fits and gives 18446744073709551615, the largest
    // value; for the digit 6 the bound drops to 1844674407370955160 and the text is refused.
    if (ch < '0' || ch > '9' || v > (UINT64_MAX - static_cast<uint64_t>(ch - '0')) / 10)
      return Fail(ierr::NewInvalidRequestError("invalid number: " + std::string(text)));
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  return v;
}

// An empty value is reported as missing, by name, before parseUint sees it; otherwise the client
// would get "invalid number: " with nothing after it.
Result<uint64_t> parseUintParam(const http::Context& c, std::string_view name) {
  const std::string v = c.Param(name);
  if (v.empty()) return Fail(ierr::NewInvalidRequestError("missing path parameter " + std::string(name)));
  return parseUint(v);
}

// The query-string counterpart of parseUintParam. The parameter is mandatory here: an empty value
// is an error, not a default, so optional parameters need their own test first.
Result<uint64_t> parseUintQuery(const http::Context& c, std::string_view name) {
  const std::string v = c.Query(name);
  if (v.empty()) return Fail(ierr::NewInvalidRequestError("missing query parameter " + std::string(name)));
  return parseUint(v);
}

// A bearer value beginning "tqx_" is an API key and runs as its owner (no
// roles; administrator by the owner's stored role); anything else is an
// access token, whose user as stored now decides (a deleted or locked user
// is refused; the suite's service token keeps its signed claims).
void Server::authMiddleware(http::Context& c) {
  const std::string header = c.Header("Authorization");
  if (header.empty()) return refuse(c, 401, "AUTH_ERROR", "missing authorization header");
  // The prefix match is exact, including case and the single space. A header without it is taken
  // whole as the token, so both "Bearer abc" and "abc" yield "abc".
  const std::string token = header.starts_with("Bearer ") ? header.substr(7) : header;

  auth::Caller caller;
  if (token.starts_with(apikey::kKeyPrefix)) {
    auto owner = apiKeys->ValidateKey(c, token);
    if (!owner) return refuse(c, 401, "AUTH_ERROR", "invalid api key");
    // A valid key is not enough: the owner's current state is read on each request, so locking or
    // deleting the user also stops the user's keys.
    auto state = activeKeyOwner(c, owner->UserID);
    if (!state) {
      errorResponse(c, state.error());
      // errorResponse only writes the body; without Abort the protected handler would still run
      // after it.
      return c.Abort();
    }
    caller.UserID = owner->UserID;
    // A fixed name marks the request as made by a key. The stored state is kept in the caller as
    // well, so that permissionUsername can still find the owner's real name for permission checks.
    caller.Username = "apikey";
    caller.Admin = (*state)->HasRole(auth::kAdminRoleName);
    caller.State = *state;
    // Set on this branch only. byAPIKey tests for the presence of this value and not its content,
    // so it has to be stored even when the key has no scopes.
    c.Set(std::string(kAPIKeyScopesKey), owner->Scopes);
  } else {
    auto resolved = auth::AdmitToken(c, *securityService, *userStates, token);
    // Two different failures follow: an error here means that the user could not be read and gives
    // a 500, while a successful result holding no caller means that the token was refused and
    // gives a 401.
    if (!resolved) {
      logger.Error(c, "Failed to read the token's user", {{"error", ErrorText(resolved.error())}});
      return refuse(c, 500, "INTERNAL_SERVER_ERROR", "Internal server error");
    }
    if (!*resolved) return refuse(c, 401, "AUTH_ERROR", "invalid token");
    caller = std::move(**resolved);
  }
  // From here on the caller is immutable and shared. The local variable has been moved from, so
  // the values below are read from admitted.
  auto admitted = std::make_shared<const auth::Caller>(std::move(caller));
  c.Set(std::string(ctx::kUserID), admitted->UserID);
  c.Set(std::string(ctx::kUsername), admitted->Username);
  c.Set(std::string(ctx::kRoles), admitted->Roles);
  // The stored type must stay exactly the one that currentCaller casts to. The separate id, name
  // and roles above serve the string-based helpers; this entry is what the administrator and
  // permission checks use.
  c.Set(std::string(kCallerKey), std::shared_ptr<const auth::Caller>(admitted));
}

// Returns the stored state of a key's owner, or an error ready for errorResponse. A failed read is
// logged with its cause, while the client gets only a general 500.
Result<std::shared_ptr<const auth::UserState>> Server::activeKeyOwner(const ctx::Context& c,
                                                                    const std::string& user_id) {
  auto state = userStates->Get(c, user_id);
  if (!state) {
    logger.Error(c, "Failed to read the key owner", {{"error", ErrorText(state.error())}});
    return Fail(std::make_shared<const ierr::QuendelError>("Internal server error", "INTERNAL_SERVER_ERROR", 500));
  }
  // A missing user and a locked one get the same text as an unknown key, so the message does not
  // tell the client which case applied. The null test must come first because Locked is called
  // through the pointer.
  if (!*state || (*state)->Locked(text::Now())) return Fail(ierr::New(ierr::ErrAuthentication, "invalid api key"));
  return std::move(*state);
}

// Prefers the name in the stored user record, since the request's username is "apikey" for keys. A
// caller without a stored state, such as a service token, falls back to the request value.
std::string permissionUsername(const ctx::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  return caller && caller->State ? caller->State->User.Username : c.StringValue(ctx::kUsername);
}

// The caller's stored role "admin", or the signed roles claim of a token
// without a stored user (the AI product's service token).
bool isAdminCaller(const ctx::Context& c, const std::string& user_id) {
  const auth::Caller* caller = currentCaller(c);
  return caller && caller->Admin && !user_id.empty() && caller->UserID == user_id;
}

// Makes administrator status visible to code that looks only at role names. An administrator's API
// key, whose role list is empty, yields just the administrator role; without an admitted caller
// the list is empty.
std::vector<std::string> dashboardRoles(const ctx::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  if (!caller) return {};
  std::vector<std::string> roles = caller->Roles;
  if (caller->Admin) roles.emplace_back(auth::kAdminRoleName);
  return roles;
}

namespace {

// Unlike isAdminCaller it takes no user id and judges the request's own caller. Without an
// admitted caller it gives false, so checks built on it refuse by default.
bool adminCaller(const ctx::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  return caller && caller->Admin;
}

}  // namespace

// On false the response has already been written and the chain aborted, so a handler calling this
// must return at once without writing another body.
bool Server::requireAdmin(http::Context& c) {
  if (adminCaller(c)) return true;
  errorResponse(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
  c.Abort();
  return false;
}

// The result can be dropped because requireAdmin has already aborted the chain on refusal.
void Server::adminMiddleware(http::Context& c) { (void)requireAdmin(c); }

bool byAPIKey(const http::Context& c) { return c.Get(kAPIKeyScopesKey) != nullptr; }

// Administrators pass without a lookup. For others the security service decides by user id and
// stored name; with no caller, an empty id or no security service, control falls through to the
// refusal. The refusal text is the message the client sees.
Status Server::authorizePermission(const ctx::Context& c, const std::string& permission, const std::string& refusal) {
  if (adminCaller(c)) return {};
  const auth::Caller* caller = currentCaller(c);
  if (caller && !caller->UserID.empty() && securityService) {
    VT_TRY(bool allowed, securityService->AuthorizeUser(c, caller->UserID, permissionUsername(c), permission));
    if (allowed) return {};
  }
  return Fail(ierr::New(ierr::ErrAuthorization, refusal));
}

// Decides whether the caller may point an object type at a table. Example: type 7 moves to table
// "invoices" of source 2, which type "Invoice" already uses. The caller then needs the data source
// read permission and also "ontology:Invoice:read"; failing either one refuses the change.
Status Server::authorizeTableTarget(const ctx::Context& c, uint64_t type_id, uint64_t from_source,
                                    const std::string& from_table, uint64_t to_source, const std::string& to_table) {
  const std::string table = ontology::BaseTableName(to_table);
  // With no target table there are no rows to expose, so nothing is checked.
  if (adminCaller(c) || table.empty()) return {};
  // Unchanged only as written: a schema or another case may name another
  // table (MySQL keeps the case of table names).
  if (from_source == to_source && text::TrimSpace(from_table) == text::TrimSpace(to_table)) return {};
  // The type's readers would read that table's rows: the data source's read
  // right, as reading the source directly needs.
  VT_CHECK(authorizePermission(c, std::string(kDataSourceReadPermission),
                               "无数据源读取权限（" + std::string(kDataSourceReadPermission) + "）"));
  VT_TRY(auto types, ontologyRepo->ListObjectTypes(c, "", 0, 0));
  for (const auto& t : types) {
    // Skips the type being changed and those on another source or table. Both names go through
    // BaseTableName, so they are compared in the same form. The loop does not stop at the first
    // match: several types may share the table, and the caller needs the read right on each.
    if (t.ID == type_id || t.DataSourceID != to_source || ontology::BaseTableName(t.BaseTable) != table) continue;
    const std::string permission = "ontology:" + t.Name + ":read";
    VT_CHECK(authorizePermission(c, permission, "无目标表所属对象的读取权限（" + permission + "）"));
  }
  return {};
}

// The permission is built from the type's name, for example "ontology:Order:write", so it follows
// the name and not the id.
Status Server::authorizeTypeWrite(const ctx::Context& c, const std::string& type_name) {
  const std::string permission = "ontology:" + type_name + ":write";
  const std::string refusal = "无对象写入权限（" + permission + "）";
  // An empty name would build "ontology::write", which names no type, so it is refused here before
  // any lookup; administrators still pass.
  if (type_name.empty() && !adminCaller(c)) return Fail(ierr::New(ierr::ErrAuthorization, refusal));
  return authorizePermission(c, permission, refusal);
}

Status Server::authorizeTypeWrite(const http::Context& c, uint64_t type_id) {
  if (adminCaller(c)) return {};
  VT_TRY(auto detail, ontologySvc->GetObjectType(c, type_id));
  // With no type there is no name to build a permission from, so the result is OK. It must not be
  // read as proof that the type exists.
  if (!detail.object_type) return {};
  return authorizeTypeWrite(c, detail.object_type->Name);
}

// Goes from the version to its object type and from there to the type's name, so a draft route
// that carries only a version id is judged by the same write permission as the type. An unknown
// version gives OK, as an unknown type does above.
Status Server::authorizeVersionWrite(const http::Context& c, uint64_t version_id) {
  if (adminCaller(c)) return {};
  VT_TRY(auto version, ontologyRepo->GetVersionByID(c, version_id));
  if (!version) return {};
  return authorizeTypeWrite(c, version->ObjectTypeID);
}

std::unique_ptr<http::Router> Server::setupRouter() {
  auto r = std::make_unique<http::Router>();
  // Request log with crash recovery, then the request counters, then (on
  // the protected groups) authentication.
  r->Use(http::RequestLogger(logger));
  // The metrics registry is optional: without it there is neither counting middleware nor a
  // /metrics route.
  if (promRegistry) {
    r->Use(promRegistry->Middleware());
    r->GET("/metrics", promRegistry->Handler());
  }

  r->GET("/health/live", health);
  r->GET("/health", health);
  r->GET("/api/health", health);
  r->GET("/health/ready", [this](http::Context& c) {
    // Readiness needs a working database, so a failed query gives 503, whereas the other health
    // routes keep answering 200 during a database outage.
    if (auto ping = db.Exec(c, "SELECT 1"); !ping)
      return c.JSON(503, Json{{"status", "unavailable"}, {"service", "vantri-action-caldrin"}});
    health(c);
  });

  // Adapts a member function to a handler. The lambdas hold a plain pointer to this Server, so the
  // Server has to outlive the returned router.
  auto bind = [this](void (Server::*h)(http::Context&)) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };
  auto& api = r->Group("/api/v1");
  // Login and registration sit outside the authenticated group because their callers have no token
  // yet. The authentication middleware does not run for them, so their handlers cannot count on
  // currentCaller.
  api.POST("/auth/login", bind(&Server::handleLogin));
  api.POST("/auth/register", bind(&Server::handleRegister));
  api.POST("/admin/shutdown", bind(&Server::handleShutdown));
  api.POST("/api-keys/verify", bind(&Server::handleVerifyAPIKey));
  api.GET("/api-keys/verify", bind(&Server::handleVerifyAPIKey));

  // The empty prefix keeps the paths under /api/v1 and only adds the middleware. The administrator
  // group is nested in this one because its check reads the caller that authentication stores;
  // attached to api directly, it would refuse everyone.
  auto& authed = api.Group("", {[this](http::Context& c) { authMiddleware(c); }});
  // Routes that let the server connect to a host or open a file of the
  // caller's choosing, the change-event feed, and the ontology changes that
  // no single object type owns (imports, interfaces, shared properties):
  // administrators only. Changes to one object type are checked by the
  // handlers (authorizeTypeWrite).
  auto& admin = authed.Group("", {[this](http::Context& c) { adminMiddleware(c); }});

  authed.GET("/me", bind(&Server::handleMe));

  authed.GET("/ontology/objects", bind(&Server::handleListObjectTypes));
  authed.POST("/ontology/objects", bind(&Server::handleCreateObjectType));
  authed.GET("/ontology/objects/:id", bind(&Server::handleGetObjectType));
  authed.PUT("/ontology/objects/:id", bind(&Server::handleUpdateObjectType));
  authed.DELETE("/ontology/objects/:id", bind(&Server::handleDeleteObjectType));
  authed.GET("/ontology/objects/:id/versions", bind(&Server::handleListVersions));
  authed.POST("/ontology/objects/:id/drafts", bind(&Server::handleCreateDraft));
  authed.PUT("/ontology/drafts/:vid", bind(&Server::handleUpdateDraft));
  authed.POST("/ontology/drafts/:vid/review", bind(&Server::handleSubmitReview));
  authed.POST("/ontology/drafts/:vid/merge", bind(&Server::handleMergeDraft));
  authed.POST("/ontology/objects/:id/versions/:vid/approve", bind(&Server::handleApproveVersion));
  authed.POST("/ontology/objects/:id/versions/:vid/reject", bind(&Server::handleRejectVersion));
  authed.DELETE("/ontology/objects/:id/versions/:vid", bind(&Server::handleDeleteObjectVersion));
  authed.POST("/ontology/objects/:id/rollback", bind(&Server::handleRollback));
  authed.GET("/ontology/objects/:id/export", bind(&Server::handleExportObject));
  authed.GET("/ontology/objects/:id/shacl", bind(&Server::handleExportObjectShacl));
  authed.POST("/ontology/objects/export-batch", bind(&Server::handleExportBatchObjects));
  authed.GET("/ontology/export/owl", bind(&Server::handleExportOWLAll));
  admin.POST("/ontology/objects/import", bind(&Server::handleImportObjects));
  authed.POST("/ontology/objects/:id/impact", bind(&Server::handleAnalyzeImpact));

  authed.GET("/ontology/actions", bind(&Server::handleListAllActions));
  authed.GET("/ontology/links", bind(&Server::handleListAllLinks));
  authed.POST("/ontology/links", bind(&Server::handleAddLink));
  authed.PUT("/ontology/links/:id", bind(&Server::handleUpdateLink));
  authed.DELETE("/ontology/links/:id", bind(&Server::handleDeleteLink));
  authed.POST("/ontology/actions", bind(&Server::handleAddAction));
  authed.PUT("/ontology/actions/:id", bind(&Server::handleUpdateAction));
  authed.DELETE("/ontology/actions/:id", bind(&Server::handleDeleteAction));
  authed.POST("/ontology/actions/:name/validate", bind(&Server::handleActionValidate));
  authed.POST("/ontology/actions/:name/execute", bind(&Server::handleActionExecute));
  authed.GET("/ontology/actions/runs/:id", bind(&Server::handleActionRunStatus));
  admin.GET("/ontology/change-events", bind(&Server::handleListChangeEvents));

  authed.POST("/ontology/semantic-search", bind(&Server::handleSemanticSearch));
  // The same handler serves this path and the one below. Each is a separate route, so both also
  // have to appear in kWaitingRoutes.
  authed.POST("/objects/:id/query", bind(&Server::handleObjectQuery));
  authed.POST("/ontology/objects/:id/query", bind(&Server::handleObjectQuery));
  authed.GET("/ontology/query/:name", bind(&Server::handleObjectQueryByAPIName));

  authed.GET("/ontology/interfaces", bind(&Server::handleListInterfaces));
  admin.POST("/ontology/interfaces", bind(&Server::handleCreateInterface));
  authed.GET("/ontology/interfaces/:id", bind(&Server::handleGetInterface));
  admin.PUT("/ontology/interfaces/:id", bind(&Server::handleUpdateInterface));
  admin.DELETE("/ontology/interfaces/:id", bind(&Server::handleDeleteInterface));
  authed.GET("/ontology/interfaces/:id/objects", bind(&Server::handleGetObjectsByInterface));
  authed.POST("/ontology/interfaces/:id/query", bind(&Server::handleQueryByInterface));
  authed.GET("/ontology/shared-properties", bind(&Server::handleListSharedProperties));
  admin.POST("/ontology/shared-properties", bind(&Server::handleCreateSharedProperty));
  authed.GET("/ontology/shared-properties/:id", bind(&Server::handleGetSharedProperty));
  admin.PUT("/ontology/shared-properties/:id", bind(&Server::handleUpdateSharedProperty));
  admin.DELETE("/ontology/shared-properties/:id", bind(&Server::handleDeleteSharedProperty));
  authed.GET("/ontology/value-types", bind(&Server::handleListValueTypes));
  authed.POST("/ontology/value-types/normalize", bind(&Server::handleNormalizeValueTypes));

  // Workflow administrators: the caller's role "admin" (stored, or signed
  // in the service token), never the user name.
  RegisterWorkflowRoutes(authed, workflowSvc, std::make_shared<writepath::WorkflowActions>(executor),
                         {isAdminCaller});

  authed.POST("/api-keys", bind(&Server::handleCreateAPIKey));
  authed.GET("/api-keys", bind(&Server::handleListAPIKeys));
  authed.DELETE("/api-keys/:id", bind(&Server::handleDeleteAPIKey));
  authed.POST("/api-keys/:id/revoke", bind(&Server::handleRevokeAPIKey));

  authed.GET("/datasources", bind(&Server::handleListDataSources));
  admin.POST("/datasources", bind(&Server::handleCreateDataSource));
  authed.GET("/datasources/:id", bind(&Server::handleGetDataSource));
  admin.PUT("/datasources/:id", bind(&Server::handleUpdateDataSource));
  admin.DELETE("/datasources/:id", bind(&Server::handleDeleteDataSource));
  admin.POST("/datasources/:id/test", bind(&Server::handleTestDataSource));
  admin.POST("/datasources/:id/import-metadata", bind(&Server::handleImportMetadata));

  RegisterDatasetRoutes(authed, datasetSvc);
  RegisterSyncQualityRoutes(authed, syncSvc, profileSvc);
  RegisterFusionRoutes(authed, fusionSvc);
  RegisterOntologySQLRoutes(authed, ontSQLSvc);
  RegisterCodeRepoWiring(authed, codeRepo);
  RegisterGovernanceWiring(authed, *this);
  RegisterNotebookWiring(authed, notebookSvc);
  RegisterReportWiring(authed, reportSvc);
  RegisterOversightWiring(authed, *this);
  RegisterStreamWiring(authed, admin, *this);
  RegisterAppsWiring(authed, *this);
  RegisterMarketplaceWiring(authed, marketplaceSvc);
  RegisterMCPWiring(authed, mcpSrv);
  RegisterNexusWiring(authed, nexusSvc);
  RegisterMetricWiring(authed, *this);
  RegisterMLWiring(authed, *this);
  // Stored functions: every expression may call them, so changes are for
  // administrators.
  ontology::RegisterFunctionRoutes(authed, functionSvc, [this](http::Context& c) { (void)requireAdmin(c); });
  RegisterDashboardWiring(authed, dashboardSvc);
  RegisterPipelineWiring(authed, admin, *this);

  // Routes that wait on outside systems run on the server's pool for them.
  static constexpr std::pair<const char*, const char*> kWaitingRoutes[] = {
      {"POST", "/api/v1/datasources/:id/test"},
      {"POST", "/api/v1/datasources/:id/import-metadata"},
      {"POST", "/api/v1/ontology/semantic-search"},
      {"POST", "/api/v1/objects/:id/query"},
      {"POST", "/api/v1/ontology/objects/:id/query"},
      {"GET", "/api/v1/ontology/query/:name"},
      {"POST", "/api/v1/ontology/interfaces/:id/query"},
      {"POST", "/api/v1/ontology/actions/:name/validate"},
      {"POST", "/api/v1/ontology/actions/:name/execute"},
      {"POST", "/api/v1/apps/pages/:pageId/actions/:actionName/execute"},
      {"POST", "/api/v1/apps/:id/pages/:pageId/components/:compId/data"},
      {"POST", "/api/v1/apps/:id/pages/:pageId/data"},
  };
  // The patterns repeat the full path with the /api/v1 prefix and the parameter names used at
  // registration. When a route listed here is renamed, its entry in the table has to change with
  // it.
  for (const auto& [method, pattern] : kWaitingRoutes) r->MarkBlocking(method, pattern);

  // The API document and its page, public; the document lists what the
  // routes above serve.
  RegisterDocsRoutes(*r);
  return r;
}

}  // namespace vantri::caldrin::server
