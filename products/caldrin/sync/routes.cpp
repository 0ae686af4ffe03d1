/*
 * Binds the sync service to HTTP: a handler decodes its request, calls one service method and
 * answers through the envelope with the error or the JSON. Reads are mounted on the given group,
 * writes and manual runs on a subgroup behind the admin gate. The handlers hold a shared pointer
 * to the service, which therefore lives as long as they do.
 */
#include "products/caldrin/sync/routes.h"

#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::sync {

namespace {

namespace env = envelope;

Json targetsJson(const std::vector<SyncTarget>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(ToJson(t));
  return out;
}

}  // namespace

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<SyncService> svc, AdminGate admin_gate) {
  if (!admin_gate)
    admin_gate = [](http::Context& c) {
      env::Fail(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
      c.Abort();
    };
  // The empty prefix keeps the paths the same; the subgroup only puts the gate in front of its
  // handlers.
  auto& admin = g.Group("", {std::move(admin_gate)});

  g.GET("/sync/targets", [svc](http::Context& c) {
    auto list = svc->ListTargets(c, c.Query("dataset_id"), env::QueryInt(c, "limit"), env::QueryInt(c, "offset"));
    if (!list) return env::Fail(c, list.error());
    // total is the number of targets in this answer, after limit and offset.
    env::Ok(c, Json{{"targets", targetsJson(*list)}, {"total", list->size()}});
  });
  admin.POST("/sync/targets", [svc](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = ParseCreateTargetRequest(*body);
    if (!req) return env::Fail(c, req.error());
    auto t = svc->CreateTarget(c, *req, env::ActingUser(c));
    if (!t) return env::Fail(c, t.error());
    env::Ok(c, ToJson(*t));
  });
  g.GET("/sync/targets/:id", [svc](http::Context& c) {
    auto t = svc->GetTarget(c, c.Param("id"));
    if (!t) return env::Fail(c, t.error());
    // field_map is null when the target stores no readable map, else an object.
    Json fm = nullptr;
    if (auto m = parseFieldMap(t->FieldMap)) {
      fm = Json::object();
      for (const auto& [k, v] : *m) fm[k] = v;
    }
    env::Ok(c, Json{{"target", ToJson(*t)}, {"source_ref", ParseTargetSourceRef(t->SourceRef).ToJson()},
                    {"field_map", fm}});
  });
  admin.PUT("/sync/targets/:id", [svc](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = ParseUpdateTargetRequest(*body);
    if (!req) return env::Fail(c, req.error());
    auto t = svc->UpdateTarget(c, c.Param("id"), *req);
    if (!t) return env::Fail(c, t.error());
    env::Ok(c, ToJson(*t));
  });
  admin.DELETE("/sync/targets/:id", [svc](http::Context& c) {
    if (auto st = svc->DeleteTarget(c, c.Param("id")); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  // Without a task manager, or when the task cannot be submitted, the whole sync runs inside this
  // request, hence Blocking.
  admin.POST("/sync/targets/:id/run", [svc](http::Context& c) {
     auto out = svc->RunSync(c, c.Param("id"), env::ActingUser(c));
     if (!out) return env::Fail(c, out.error());
     // Two kinds of failure: the check above means RunSync returned no run, this one that a
     // recorded run ended in an error. A run handed to the task manager has neither and is
     // answered with its task_id while it may still be running.
     if (out->error) return env::Fail(c, out->error);
     env::Ok(c, Json{{"run", ToJson(out->run)}, {"task_id", out->run.TaskID}});
   }).Blocking();
  g.GET("/sync/targets/:id/runs", [svc](http::Context& c) {
    auto list = svc->ListRuns(c, c.Param("id"), env::QueryInt(c, "limit"), env::QueryInt(c, "offset"));
    if (!list) return env::Fail(c, list.error());
    Json runs = Json::array();
    for (const auto& r : *list) runs.push_back(ToJson(r));
    env::Ok(c, Json{{"runs", runs}, {"total", list->size()}});
  });
}

}  // namespace vantri::caldrin::sync
