// The twelve "/coderepo" routes.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/coderepo/coderepo.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::coderepo {
namespace {

namespace env = envelope;

// Picks the ToJson overload of the record type. Starting from an array makes an empty result
// answer [] and not null.
template <class T>
Json list(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// A blank name is no error here: the service replaces it, with "system" for a new repository, the
// repository's owner for a new file and the last updater for an update.
std::string currentUser(const http::Context& c) { return env::ActingUser(c, ""); }

}  // namespace

// Each handler holds its own copy of the shared pointer, so the service lives as long as the
// routes do. The http::Context is passed on as the service's ctx::Context, which is where
// authorizeChange finds the caller.
void RegisterCodeRepoRoutes(http::RouterGroup& parent, std::shared_ptr<Service> svc) {
  auto& g = parent.Group("/coderepo");
  // 1 << 20 is 1048576 bytes, 1 MiB. This bounds a request, not an answer: a resolved text may
  // grow to kMacroTextBudget.
  g.SetBodyLimit(size_t{1} << 20);
  g.GET("/repos", [svc](http::Context& c) {
    auto repos = svc->ListRepos(c);
    if (!repos) return env::Fail(c, repos.error());
    env::Ok(c, Json{{"repos", list(*repos)}, {"total", repos->size()}});
  });
  g.POST("/repos", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto name = b->Text("name");
    auto description = b->Text("description");
    auto type = b->Text("repo_type");
    // The fields are dereferenced below, so they are checked first; with several bad fields the
    // first one in this order is reported.
    for (const auto* r : {&name, &description, &type})
      if (!*r) return env::Fail(c, r->error());
    auto repo = svc->CreateRepo(c, *name, *description, *type, currentUser(c));
    if (!repo) return env::Fail(c, repo.error());
    env::Ok(c, ToJson(*repo));
  });
  g.GET("/repos/:id", [svc](http::Context& c) {
    auto repo = svc->GetRepo(c, c.Param("id"));
    if (!repo) return env::Fail(c, repo.error());
    // The lookup above answers 404 for an unknown id before any files are listed.
    auto files = svc->ListFiles(c, repo->ID);
    if (!files) return env::Fail(c, files.error());
    env::Ok(c, Json{{"repo", ToJson(*repo)}, {"files", list(*files)}});
  });
  g.PUT("/repos/:id", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    // These results hold an optional inside: an absent field reaches UpdateRepo as nullopt and
    // leaves its column alone.
    auto name = b->Optional("name");
    auto description = b->Optional("description");
    auto type = b->Optional("repo_type");
    for (const auto* r : {&name, &description, &type})
      if (!*r) return env::Fail(c, r->error());
    auto repo = svc->UpdateRepo(c, c.Param("id"), *name, *description, *type);
    if (!repo) return env::Fail(c, repo.error());
    env::Ok(c, ToJson(*repo));
  });
  g.DELETE("/repos/:id", [svc](http::Context& c) {
    if (auto st = svc->DeleteRepo(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.GET("/repos/:id/files", [svc](http::Context& c) {
    // ListFiles does not look the repository up, so an unknown id gives an empty list here.
    auto files = svc->ListFiles(c, c.Param("id"));
    if (!files) return env::Fail(c, files.error());
    env::Ok(c, Json{{"files", list(*files)}, {"total", files->size()}});
  });
  g.POST("/repos/:id/files", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto path = b->Text("path");
    auto content = b->Text("content");
    auto language = b->Text("language");
    for (const auto* r : {&path, &content, &language})
      if (!*r) return env::Fail(c, r->error());
    auto file = svc->CreateFile(c, c.Param("id"), *path, *content, *language, currentUser(c));
    if (!file) return env::Fail(c, file.error());
    env::Ok(c, ToJson(*file));
  });
  g.GET("/files/:id", [svc](http::Context& c) {
    auto file = svc->GetFile(c, c.Param("id"));
    if (!file) return env::Fail(c, file.error());
    env::Ok(c, ToJson(*file));
  });
  g.PUT("/files/:id", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto content = b->Optional("content");
    auto language = b->Optional("language");
    for (const auto* r : {&content, &language})
      if (!*r) return env::Fail(c, r->error());
    // With neither field given nothing is written and the current file comes back.
    auto file = svc->UpdateFile(c, c.Param("id"), *content, *language, currentUser(c));
    if (!file) return env::Fail(c, file.error());
    env::Ok(c, ToJson(*file));
  });
  g.DELETE("/files/:id", [svc](http::Context& c) {
    if (auto st = svc->DeleteFile(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.GET("/files/:id/revisions", [svc](http::Context& c) {
    auto revs = svc->Revisions(c, c.Param("id"));
    if (!revs) return env::Fail(c, revs.error());
    env::Ok(c, Json{{"revisions", list(*revs)}, {"total", revs->size()}});
  });
  g.POST("/macros/resolve", [svc](http::Context& c) {
    auto b = env::Body::Read(c);
    if (!b) return env::Fail(c, b.error());
    auto sql = b->Text("sql");
    if (!sql) return env::Fail(c, sql.error());
    // Reads only, so no change check applies. A name without a macro file is no error: its
    // reference comes back inside the sql as written.
    auto out = svc->ResolveMacros(c, *sql);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, Json{{"sql", *out}});
  });
}

}  // namespace vantri::caldrin::coderepo
