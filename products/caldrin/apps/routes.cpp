// The nineteen "/apps" routes and who may read or write an application.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/apps/apps.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::apps {

namespace {

namespace env = envelope;

template <class T>
Json list(const std::vector<T>& recs) {
  // Starting from an array makes an empty result [] and not null.
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// The envelope of every successful answer: code is 0 whatever the HTTP status, and failures go
// through env::Fail instead.
void ok(http::Context& c, Json data, int status = 200) {
  c.JSON(status, Json{{"code", 0}, {"data", std::move(data)}});
}

// The body with its numbers as written.
Result<Json> exactBody(const http::Context& c) {
  // DecodeBody goes first so that its refusal is the one reported. Its result is dropped, because
  // the second parse is the one that keeps the digits of each number.
  VT_CHECK(env::DecodeBody(c));
  auto exact = json::ParseExact(c.Body());
  if (!exact) return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(exact.error())));
  return std::move(*exact);
}

// The runtime parameters of a data body, user_id set to the caller.
Result<Json> dataParams(const http::Context& c) {
  VT_TRY(Json body, exactBody(c));
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  Json params = Json::object();
  // An absent or null params counts as an empty object; any other type that is not an object is
  // refused.
  if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: params: want an object"));
    params = PlainNumbers(*it);
  }
  // Set after the body's own parameters are copied, so a user_id sent in the body is overwritten
  // by the caller's.
  params["user_id"] = env::ActingUser(c);
  return params;
}

// Holds what the routes share: the service, the access callbacks and the access checks. A check
// that finds a refusal writes the answer, so the route that asked has only to return.
class handlers {
 public:
  handlers(std::shared_ptr<AppService> svc, RouteAccess access) : svc_(std::move(svc)), access_(std::move(access)) {}

  // Answers the refusal itself; true when the caller may write the
  // application: its owner, or an administrator for a published one.
  bool writable(http::Context& c, uint64_t app_id) {
    auto a = svc_->GetApplication(c, app_id);
    if (!a) return fail(c, a.error());
    const std::string caller = env::ActingUser(c);
    if (a->OwnerID == caller) return true;
    // A caller who may not see the application gets the same not-found answer as for an unknown
    // id. This comes before the administrator check, so another owner's draft is not found for an
    // administrator either.
    if (auto v = svc_->GetVisibleApplication(c, caller, app_id); !v) return fail(c, v.error());
    return access_.RequireAdmin && access_.RequireAdmin(c);
  }
  // Starts from the page and finds its application, so the right is judged by who owns the page
  // and not by an application id in the path.
  bool pageWritable(http::Context& c, uint64_t page_id) {
    auto a = svc_->GetPageApplication(c, page_id);
    if (!a) return fail(c, a.error());
    return writable(c, a->ID);
  }
  bool pageReadable(http::Context& c, uint64_t page_id) {
    auto a = svc_->GetPageApplication(c, page_id);
    if (!a) return fail(c, a.error());
    // Reading needs less than writing: a published application is enough, without being its owner.
    if (auto v = svc_->GetVisibleApplication(c, env::ActingUser(c), a->ID); !v) return fail(c, v.error());
    return true;
  }
  // The callbacks are optional: without IsAdmin nobody counts as an administrator, and without
  // Username the name is empty.
  bool isAdmin(const http::Context& c) const { return access_.IsAdmin && access_.IsAdmin(c); }
  std::string username(const http::Context& c) const { return access_.Username ? access_.Username(c) : ""; }

  // Returns false so that a check can answer and refuse in one return statement.
  static bool fail(http::Context& c, const Error& e) {
    env::Fail(c, e);
    return false;
  }

  std::shared_ptr<AppService> svc_;
  RouteAccess access_;
};

// The In type follows from the decoder passed in. Syntax errors are reported before the decoder
// looks at any member.
template <class In>
Result<In> readInput(const http::Context& c, Result<In> (*decode)(const Json&)) {
  VT_TRY(Json body, exactBody(c));
  return decode(body);
}

}  // namespace

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<AppService> svc, RouteAccess access) {
  // Each route captures this pointer by value, which keeps the service and the callbacks alive for
  // as long as the routes exist.
  auto h = std::make_shared<handlers>(std::move(svc), std::move(access));
  auto& apps = g.Group("/apps");
  // Set on the group, ahead of the registrations.
  apps.SetBodyLimit(http::kDefaultBodyLimit);

  // 1
  apps.GET("", [h](http::Context& c) {
    // The viewer is passed along so that the list holds published applications and the caller's
    // own.
    auto l = h->svc_->ListApplications(c, env::ActingUser(c));
    if (!l) return env::Fail(c, l.error());
    ok(c, list(*l));
  });
  // 2
  apps.POST("", [h](http::Context& c) {
    auto in = readInput(c, &ApplicationInputFromJson);
    if (!in) return env::Fail(c, in.error());
    // Overwrites any owner_id from the body: whoever creates an application owns it.
    in->OwnerID = env::ActingUser(c);
    auto id = h->svc_->CreateApplication(c, *in);
    if (!id) return env::Fail(c, id.error());
    ok(c, Json{{"id", *id}}, 201);
  });
  // 3
  apps.GET("/:id", [h](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto a = h->svc_->GetVisibleApplication(c, env::ActingUser(c), *id);
    if (!a) return env::Fail(c, a.error());
    ok(c, ToJson(*a));
  });
  // 4
  apps.PUT("/:id", [h](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // The refusal has already been answered, so there is nothing left to send. The body is read
    // only afterwards, and a caller without access hears about that before any mistake in the
    // body.
    if (!h->writable(c, *id)) return;
    auto in = readInput(c, &ApplicationInputFromJson);
    if (!in) return env::Fail(c, in.error());
    // Only an administrator moves an application to another owner.
    if (!in->OwnerID.empty() && !h->isAdmin(c)) in->OwnerID.clear();
    // An owner cleared above means no change of owner. For others than administrators the member
    // is thus dropped without an error, and the rest of the update goes ahead.
    if (auto st = h->svc_->UpdateApplication(c, *id, *in); !st) return env::Fail(c, st.error());
    ok(c, Json{{"id", *id}});
  });
  // 5 to 8
  using statusOp = Status (AppService::*)(const ctx::Context&, uint64_t);
  // Builds one handler for four routes that differ only in the service method and in the member
  // that reports success, as in {"deleted": true, "id": 7}.
  auto statusRoute = [h](statusOp op, const char* flag) {
    return [h, op, flag](http::Context& c) {
      auto id = env::PathID(c, "id");
      if (!id) return env::Fail(c, id.error());
      if (!h->writable(c, *id)) return;
      // The pointer is dereferenced first because std::shared_ptr has no ->* operator.
      if (auto st = ((*h->svc_).*op)(c, *id); !st) return env::Fail(c, st.error());
      ok(c, Json{{flag, true}, {"id", *id}});
    };
  };
  apps.DELETE("/:id", statusRoute(&AppService::DeleteApplication, "deleted"));
  apps.POST("/:id/publish", statusRoute(&AppService::PublishApplication, "published"));
  apps.POST("/:id/archive", statusRoute(&AppService::ArchiveApplication, "archived"));
  apps.POST("/:id/unarchive", statusRoute(&AppService::UnarchiveApplication, "unarchived"));
  // 9
  apps.POST("/pages/:pageId/actions/:actionName/execute", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    // This path has no application id; the page alone leads to the application whose owner is
    // checked.
    if (!h->pageWritable(c, *page)) return;
    auto body = exactBody(c);
    if (!body) return env::Fail(c, body.error());
    if (!body->is_object()) return env::Fail(c, ierr::NewInvalidRequestError("invalid JSON body: want an object"));
    ActionTriggerRequest req;
    if (auto it = body->find("params"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) return env::Fail(c, ierr::NewInvalidRequestError("invalid JSON body: params: want an object"));
      // The same conversion as for data bodies: 2 stays a number, while 12.50 goes on as the text
      // "12.50".
      req.Params = PlainNumbers(*it);
    }
    // Absent and null both leave the field empty, and it is up to the service what an empty mode
    // or key means.
    for (auto [key, field] : {std::pair{"idempotency_key", &req.IdempotencyKey}, {"mode", &req.Mode}}) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) continue;
      if (!it->is_string())
        return env::Fail(c, ierr::NewInvalidRequestError(std::string("invalid JSON body: ") + key + ": want a string"));
      *field = it->get<std::string>();
    }
    // The identity comes from the request context and not from the body, since it ends up in the
    // audit event.
    req.UserID = env::ActingUser(c);
    req.Username = h->username(c);
    auto out = h->svc_->ExecuteActionTrigger(c, *page, c.Param("actionName"), req);
    // Without a response there is only an error to report. With both, the response is still sent
    // as the data and the error decides the HTTP status.
    if (!out.Response) return env::Fail(c, out.Err);
    int status = 200;
    if (out.Err) {
      auto q = ierr::AsQuendel(out.Err);
      // An error without a status of its own becomes 500.
      status = q ? q->Status : 500;
    }
    // Has to follow the error block: a replayed response answers 200 even if it came with an
    // error.
    if (out.Response->Status == writepath::StatusReplayed) status = 200;
    ok(c, writepath::ToJson(*out.Response), status);
  });
  // 10
  apps.GET("/:id/pages", [h](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // ListPages checks only that the application exists, so visibility has to be settled here.
    if (auto v = h->svc_->GetVisibleApplication(c, env::ActingUser(c), *id); !v) return env::Fail(c, v.error());
    auto l = h->svc_->ListPages(c, *id);
    if (!l) return env::Fail(c, l.error());
    ok(c, list(*l));
  });
  // 11
  apps.POST("/:id/pages", [h](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // The body is decoded before the access check in this route, so a malformed one is reported
    // first.
    auto in = readInput(c, &PageInputFromJson);
    if (!in) return env::Fail(c, in.error());
    if (!h->writable(c, *id)) return;
    auto page = h->svc_->CreatePage(c, *id, *in);
    if (!page) return env::Fail(c, page.error());
    ok(c, Json{{"id", *page}}, 201);
  });
  // 12
  apps.PUT("/:id/pages/:pageId", [h](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    if (!h->writable(c, *id)) return;
    auto in = readInput(c, &PageInputFromJson);
    if (!in) return env::Fail(c, in.error());
    // The application id goes along because UpdatePage looks the page up within it. Write access
    // to one application therefore does not reach a page of another.
    if (auto st = h->svc_->UpdatePage(c, *id, *page, *in); !st) return env::Fail(c, st.error());
    ok(c, Json{{"id", *page}});
  });
  // 13
  apps.DELETE("/:id/pages/:pageId", [h](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    if (!h->writable(c, *id)) return;
    if (auto st = h->svc_->DeletePage(c, *id, *page); !st) return env::Fail(c, st.error());
    ok(c, Json{{"deleted", true}, {"id", *page}});
  });
  // 14
  apps.GET("/:id/pages/:pageId/components", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    // The page decides which application is checked; the :id in the path is not read by the
    // component routes.
    if (!h->pageReadable(c, *page)) return;
    auto l = h->svc_->ListComponents(c, *page);
    if (!l) return env::Fail(c, l.error());
    ok(c, list(*l));
  });
  // 15
  apps.POST("/:id/pages/:pageId/components", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    if (!h->pageWritable(c, *page)) return;
    auto in = readInput(c, &ComponentInputFromJson);
    if (!in) return env::Fail(c, in.error());
    auto comp = h->svc_->CreateComponent(c, *page, *in);
    if (!comp) return env::Fail(c, comp.error());
    ok(c, Json{{"id", *comp}}, 201);
  });
  // 16
  apps.PUT("/:id/pages/:pageId/components/:compId", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    auto comp = env::PathID(c, "compId");
    if (!comp) return env::Fail(c, comp.error());
    if (!h->pageWritable(c, *page)) return;
    auto in = readInput(c, &ComponentInputFromJson);
    if (!in) return env::Fail(c, in.error());
    // Access was checked for the page, and UpdateComponent finds the component only if it lies on
    // that page.
    if (auto st = h->svc_->UpdateComponent(c, *page, *comp, *in); !st) return env::Fail(c, st.error());
    ok(c, Json{{"id", *comp}});
  });
  // 17
  apps.DELETE("/:id/pages/:pageId/components/:compId", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    auto comp = env::PathID(c, "compId");
    if (!comp) return env::Fail(c, comp.error());
    if (!h->pageWritable(c, *page)) return;
    // Tied to the checked page in the same way as the update.
    if (auto st = h->svc_->DeleteComponent(c, *page, *comp); !st) return env::Fail(c, st.error());
    ok(c, Json{{"deleted", true}, {"id", *comp}});
  });
  // 18
  apps.POST("/:id/pages/:pageId/components/:compId/data", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    auto comp = env::PathID(c, "compId");
    if (!comp) return env::Fail(c, comp.error());
    auto params = dataParams(c);
    if (!params) return env::Fail(c, params.error());
    if (!h->pageReadable(c, *page)) return;
    // LoadComponentData takes the component id alone. This lookup is what ties the component to
    // the page that was checked; without it, access to one page would open the components of
    // others.
    if (auto on = h->svc_->GetComponent(c, *page, *comp); !on) return env::Fail(c, on.error());
    auto r = h->svc_->LoadComponentData(c, *comp, *params);
    if (!r) return env::Fail(c, r.error());
    ok(c, ToJson(*r));
  });
  // 19
  apps.POST("/:id/pages/:pageId/data", [h](http::Context& c) {
    auto page = env::PathID(c, "pageId");
    if (!page) return env::Fail(c, page.error());
    if (!h->pageReadable(c, *page)) return;
    auto params = dataParams(c);
    if (!params) return env::Fail(c, params.error());
    // No lookup of components is needed here, as they are found through the page itself.
    auto r = h->svc_->LoadPageData(c, *page, *params);
    if (!r) return env::Fail(c, r.error());
    ok(c, ToJson(*r));
  });
}

}  // namespace vantri::caldrin::apps
