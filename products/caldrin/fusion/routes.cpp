/*
 * Exposes the fusion service over HTTP under /fusion. Each handler takes its input from path,
 * query or body, calls one service method and answers with either the error or the records as
 * JSON. The handlers hold no state but a shared pointer to the service, copied into each closure,
 * so the service lives as long as the routes do.
 */
#include "products/caldrin/fusion/routes.h"

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::fusion {

namespace {

namespace env = envelope;

// The body with its numbers as written, so the configurations keep them.
Result<ProjectInput> projectBody(const http::Context& c) {
  // The first pass serves only for its error. The body is then parsed again, because
  // ParseProjectInput needs the numbers in their original spelling, such as 12.50.
  VT_CHECK(env::DecodeBody(c));
  auto exact = json::ParseExact(c.Body());
  if (!exact) return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(exact.error())));
  return ParseProjectInput(*exact);
}

// The record type selects the ToJson overload. Starting from an array makes an empty result [] and
// not null.
template <class T>
Json list(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

}  // namespace

void RegisterRoutes(http::RouterGroup& parent, std::shared_ptr<Service> svc) {
  auto& g = parent.Group("/fusion");
  g.SetBodyLimit(env::kBodyLimit);
  g.GET("/projects", [svc](http::Context& c) {
    auto out = svc->ListProjects(c);
    if (!out) return env::Fail(c, out.error());
    // The total is the number of records in this answer.
    env::Ok(c, Json{{"projects", list(*out)}, {"total", out->size()}});
  });
  g.POST("/projects", [svc](http::Context& c) {
    // A body that cannot be read is answered here, before the service is called.
    auto in = projectBody(c);
    if (!in) return env::Fail(c, in.error());
    auto out = svc->CreateProject(c, *in);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.GET("/projects/:id", [svc](http::Context& c) {
    auto out = svc->GetProject(c, c.Param("id"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.PUT("/projects/:id", [svc](http::Context& c) {
    auto in = projectBody(c);
    if (!in) return env::Fail(c, in.error());
    // The id comes from the path alone; ProjectInput has no member for it.
    auto out = svc->UpdateProject(c, c.Param("id"), *in);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.DELETE("/projects/:id", [svc](http::Context& c) {
    // Deletion yields a status and no record, so the answer is a fixed object.
    if (auto st = svc->DeleteProject(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  // The one route here marked as blocking. It answers with the run record that RunProject returns.
  g.POST("/projects/:id/run", [svc](http::Context& c) {
     auto out = svc->RunProject(c, c.Param("id"));
     if (!out) return env::Fail(c, out.error());
     env::Ok(c, ToJson(*out));
   }).Blocking();
  g.GET("/projects/:id/runs", [svc](http::Context& c) {
    auto out = svc->ListRuns(c, c.Param("id"), env::QueryInt(c, "limit"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, Json{{"runs", list(*out)}});
  });
  g.GET("/projects/:id/matches", [svc](http::Context& c) {
    auto out = svc->ListMatches(c, c.Param("id"), c.Query("status"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, Json{{"matches", list(*out)}, {"total", out->size()}});
  });
  // Matches are addressed by their own id, without the project, here and for reject; both answer
  // with the record the service returns.
  g.POST("/matches/:id/confirm", [svc](http::Context& c) {
    auto out = svc->ConfirmMatch(c, c.Param("id"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.POST("/matches/:id/reject", [svc](http::Context& c) {
    auto out = svc->RejectMatch(c, c.Param("id"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
}

}  // namespace vantri::caldrin::fusion
