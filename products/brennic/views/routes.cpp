/*
 * Exposes the view service over HTTP under /views: sessions, their filters, linked queries and the
 * links between sessions. Handlers check the path ID first where there is one, then the body, make
 * one service call and answer with its data or its error; the first failure ends the request.
 * Writes and deletes pass through the configured guard, while reads are bound directly. The
 * registered handlers share ownership of the object that holds the service and options, so nothing
 * else has to keep it alive.
 */
#include "products/brennic/views/routes.h"

#include "platform/http/context.h"

namespace vantri::brennic::views {

namespace {

using envelope::currentUserID;
using envelope::errorResponse;
using envelope::okData;
using envelope::parseUintID;

// Must already be owned by a shared_ptr when Register runs: bind calls shared_from_this, which
// throws std::bad_weak_ptr otherwise. For the same reason routes cannot be registered from the
// constructor.
class Routes : public std::enable_shared_from_this<Routes> {
 public:
  Routes(std::shared_ptr<ViewService> svc, RouteOptions opt) : svc_(std::move(svc)), opt_(std::move(opt)) {}

  void Register(http::RouterGroup& api) {
    auto& g = api.Group("/views");
    g.GET("/sessions", bind(&Routes::listSessions));
    g.POST("/sessions", guarded("view.session", "execute:write", &Routes::createSession));
    g.GET("/sessions/:id", bind(&Routes::getSession));
    g.PUT("/sessions/:id", guarded("view.session", "execute:write", &Routes::updateSession));
    g.DELETE("/sessions/:id", guarded("view.session", "execute:delete", &Routes::deleteSession));
    g.POST("/sessions/:id/filter", guarded("view.filter", "execute:write", &Routes::applyFilter));
    // Clearing a filter asks for execute:delete on view.filter, so the right to apply one,
    // execute:write, does not cover it.
    g.DELETE("/sessions/:id/filter", guarded("view.filter", "execute:delete", &Routes::clearFilter));
    g.GET("/sessions/:id/linked", bind(&Routes::queryLinked));
    g.POST("/links", guarded("view.link", "execute:write", &Routes::createLink));
    g.GET("/links", bind(&Routes::listLinks));
    g.DELETE("/links/:id", guarded("view.link", "execute:delete", &Routes::deleteLink));
  }

 private:
  using Method = void (Routes::*)(http::Context&);

  http::Handler bind(Method m) {
    // The captured shared_ptr keeps the object alive as long as the handler exists. It has no ->*
    // operator, hence the call through get().
    return [self = shared_from_this(), m](http::Context& c) { (self.get()->*m)(c); };
  }
  http::Handler guarded(const char* resource, const char* action, Method m) {
    // opt_.guard is read once, while the routes are registered; opt_.read_filter, by contrast, is
    // called on each linked query.
    return envelope::Guarded(opt_.guard, resource, action, bind(m));
  }

  void listSessions(http::Context& c) { envelope::okList(c, svc_->ListSessions(c)); }

  void createSession(http::Context& c) {
    // Both session bodies, which carry a free-form config, are read with decodeJSONExact; filter
    // and link bodies use decodeJSON.
    auto body = envelope::decodeJSONExact(c);
    if (!body) return errorResponse(c, body.error());
    auto req = CreateSessionRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    // The creator is the current user and is set after decoding. The decoder ignores created_by,
    // so a client cannot name someone else.
    req->CreatedBy = currentUserID(c);
    auto id = svc_->CreateSession(c, *req);
    if (!id) return errorResponse(c, id.error());
    // The answer holds the new ID and not the row; a client that wants the stored session has to
    // fetch it.
    okData(c, envelope::IDData(*id), 201);
  }

  void getSession(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto v = svc_->GetSession(c, *id);
    if (!v) return errorResponse(c, v.error());
    okData(c, ToJson(*v));
  }

  void updateSession(http::Context& c) {
    // The ID is checked before the body is read, so a request with both wrong is answered with the
    // ID error.
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto body = envelope::decodeJSONExact(c);
    if (!body) return errorResponse(c, body.error());
    auto req = UpdateSessionRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    if (auto st = svc_->UpdateSession(c, *id, *req); !st) return errorResponse(c, st.error());
    okData(c, envelope::IDData(*id));
  }

  void deleteSession(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    if (auto st = svc_->DeleteSession(c, *id); !st) return errorResponse(c, st.error());
    okData(c, envelope::DeletedData(*id));
  }

  void applyFilter(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto body = envelope::decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto req = ApplyFilterRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    // Publishing is on unless the body says false. A body without exprs passes an empty list on to
    // the service.
    stateAnswer(c, svc_->ApplyFilter(c, *id, req->Exprs, req->Source, req->Publish.value_or(true)));
  }

  void clearFilter(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // Clearing takes no body and always publishes, so a client cannot switch that off as it can
    // when applying a filter.
    stateAnswer(c, svc_->ClearFilter(c, *id, true));
  }

  void queryLinked(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    std::string target = c.Query("target");
    // A missing target and an empty one both mean "graph"; any other text goes to the service
    // unchecked.
    if (target.empty()) target = "graph";
    // Asked anew for each request, with that request's context, so the result may differ between
    // callers. With no read_filter configured, an empty filter is passed.
    const ReadFilter filter = opt_.read_filter ? opt_.read_filter(c) : ReadFilter{};
    auto r = svc_->QueryLinked(c, *id, target, envelope::parseQueryInt(c, "limit", 100), filter);
    if (!r) return errorResponse(c, r.error());
    okData(c, ToJson(*r));
  }

  void createLink(http::Context& c) {
    auto body = envelope::decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto req = CreateLinkRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    req->CreatedBy = currentUserID(c);
    auto id = svc_->CreateLink(c, *req);
    if (!id) return errorResponse(c, id.error());
    okData(c, envelope::IDData(*id), 201);
  }

  void listLinks(http::Context& c) { envelope::okList(c, svc_->ListLinks(c)); }

  void deleteLink(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    if (auto st = svc_->DeleteLink(c, *id); !st) return errorResponse(c, st.error());
    okData(c, envelope::DeletedData(*id));
  }

  // Applying and clearing answer alike, with the view's state after the change.
  static void stateAnswer(http::Context& c, const Result<ViewState>& s) {
    if (!s) return errorResponse(c, s.error());
    okData(c, ToJson(*s));
  }

  // Handlers share these two fields and none of them assigns to either, so requests running side
  // by side do not disturb each other through this object.
  std::shared_ptr<ViewService> svc_;
  RouteOptions opt_;
};

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<ViewService> svc, RouteOptions options) {
  // The temporary shared_ptr ends with this statement; from then on the copies inside the handlers
  // are what holds the object.
  std::make_shared<Routes>(std::move(svc), std::move(options))->Register(api);
}

}  // namespace vantri::brennic::views
