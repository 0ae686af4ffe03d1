/*
 * Binds the function routes to FunctionService. Each handler decodes what it needs, makes one
 * service call and turns the result into the envelope, returning at the first failure. Reads and
 * tests sit on the group itself, while create, update and delete sit on a nested group behind the
 * gate. Every handler holds its own shared_ptr to the service, so the service lives as long as the
 * routes do.
 */
#include "products/caldrin/ontology/function_routes.h"

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::ontology {

namespace {

namespace env = envelope;

Result<FunctionInput> inputOf(const http::Context& c) {
  VT_TRY(Json j, env::DecodeBody(c));
  FunctionInput in;
  if (auto st = FromJson(j, in); !st)
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(st.error())));
  return in;
}

// The "args" map of a test body; missing or null is empty.
Result<Json> argsOf(const http::Context& c) {
  VT_TRY(Json j, env::DecodeBody(c));
  // A literal null body counts as no arguments, unlike an empty body, which the decoder refuses.
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  auto it = j.find("args");
  if (it == j.end() || it->is_null()) return Json::object();
  if (!it->is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal args: want an object"));
  return *it;
}

// An empty handler would leave the changes unguarded, so it is replaced by one that refuses every
// caller. Abort is what keeps the route's own handler from running after the 403.
http::Handler orRefuseAll(http::Handler gate) {
  if (gate) return gate;
  return [](http::Context& c) {
    env::Fail(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
    c.Abort();
  };
}

}  // namespace

void RegisterFunctionRoutes(http::RouterGroup& parent, std::shared_ptr<FunctionService> svc,
                            http::Handler admin_gate) {
  auto& g = parent.Group("/ontology/functions");
  g.SetBodyLimit(env::kBodyLimit);
  // The empty prefix keeps the same paths and adds just the gate, which runs before a body is
  // decoded.
  auto& admin = g.Group("", {orRefuseAll(std::move(admin_gate))});

  g.GET("", [svc](http::Context& c) {
    auto out = svc->List(c);
    if (!out) return env::Fail(c, out.error());
    Json items = Json::array();
    for (const auto& f : *out) items.push_back(ToJson(f));
    env::Ok(c, Json{{"functions", std::move(items)}, {"total", out->size()}});
  });
  admin.POST("", [svc](http::Context& c) {
    auto in = inputOf(c);
    if (!in) return env::Fail(c, in.error());
    auto out = svc->Create(c, *in);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.GET("/:id", [svc](http::Context& c) {
    auto out = svc->Get(c, c.Param("id"));
    if (!out) return env::Fail(c, out.error());
    // The outer result carries a failed lookup, the inner optional a missing row; only the latter
    // is the 404.
    if (!*out) return env::Fail(c, ierr::NewNotFoundError("function not found"));
    env::Ok(c, ToJson(**out));
  });
  admin.PUT("/:id", [svc](http::Context& c) {
    auto in = inputOf(c);
    if (!in) return env::Fail(c, in.error());
    auto out = svc->Update(c, c.Param("id"), *in);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  admin.DELETE("/:id", [svc](http::Context& c) {
    if (auto st = svc->Delete(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.POST("/:name/test", [svc](http::Context& c) {
    auto args = argsOf(c);
    if (!args) return env::Fail(c, args.error());
    const std::string name = c.Param("name");
    auto out = svc->Test(c, name, *args);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, Json{{"name", name}, {"result", std::move(*out)}});
  });
}

}  // namespace vantri::caldrin::ontology
