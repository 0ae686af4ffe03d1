/*
 * Translates HTTP requests into PatternService calls and wraps the results in the envelope's
 * answers. A handler parses the path ID, then the body, then calls the service, and the first step
 * to fail sends its own answer and ends the request. With an entity filter set, visibility is
 * applied on both sides of the service: readable() narrows what evaluations and tests take in, and
 * the scrub functions and visibleHits() trim what goes out. Without a filter both sides let
 * everything through. The handlers share one routes object, which they keep alive themselves.
 */
#include "products/brennic/pattern/routes.h"

#include <algorithm>

#include "platform/http/context.h"
#include "products/brennic/abac/shown.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::pattern {

namespace {

using envelope::errorResponse;
using envelope::okData;

constexpr const char* kRule = "pattern.rule";
// Alert writes are guarded under this name as well, since they change hits.
constexpr const char* kHit = "pattern.hit";

// The evidence without the ids of hidden entities it quotes: the top node,
// the busiest nodes, the orphans and the matched entities.
void scrubEvidence(http::Context& c, const envelope::EntityFilter& visible, Json& ev) {
  if (!visible || !ev.is_object()) return;
  // Only string ids can count as hidden; a null or a number is not put to the filter.
  auto hidden = [&](const Json& v) { return v.is_string() && !visible(c, v.get<std::string>()); };
  // Rewrites an array member without the dropped elements and keeps the order of the rest: orphans
  // ["a","b","c"] with "b" hidden become ["a","c"]. An absent member or one that is not an array
  // stays as it is.
  auto keep = [&](const char* key, auto drop) {
    auto it = ev.find(key);
    if (it == ev.end() || !it->is_array()) return;
    Json kept = Json::array();
    for (auto& e : *it)
      if (!drop(e)) kept.push_back(std::move(e));
    *it = std::move(kept);
  };
  if (auto it = ev.find("node"); it != ev.end() && hidden(*it)) ev.erase(it);
  // Entries that are not objects are dropped, and testing this first matters because value()
  // throws on anything but an object.
  keep("top", [&](const Json& e) { return !e.is_object() || hidden(e.value("node_id", Json())); });
  keep("orphans", hidden);
  keep("matched_entities", hidden);
}

// What the caller may see of an evaluation: of a hidden target nothing, not
// its id, its hit (which the caller's lists leave out), the value it
// matched with, nor the events and features counted for it.
void scrubResult(http::Context& c, const envelope::EntityFilter& visible, EvaluationResult& r) {
  if (!visible) return;
  // An empty target id names no entity, so it is not put to the filter.
  if (!r.TargetEntityID.empty() && !visible(c, r.TargetEntityID)) {
    r.TargetEntityID.clear();
    r.HitID = 0;
    // Erasing by key throws on a value that is not an object, hence the check.
    if (r.Evidence.is_object())
      for (const char* key : {"value", "event_ids", "feature_ids"}) r.Evidence.erase(key);
  }
  // Runs for visible targets too, because their evidence may quote other entities that are hidden.
  scrubEvidence(c, visible, r.Evidence);
}

// The hits the caller may see, their evidence scrubbed.
Result<std::vector<PatternHit>> visibleHits(http::Context& c, const envelope::EntityFilter& visible,
                                            Result<std::vector<PatternHit>> hits) {
  // An error passes through unchanged. Hits that come in as a value also go out as one, which
  // listHits and listAlerts rely on when they dereference the result.
  if (!hits || !visible) return hits;
  std::erase_if(*hits, [&](PatternHit& h) {
    // Unlike scrubResult, this puts an empty target id to the filter as well, so the filter
    // decides whether hits without a target are shown.
    if (!visible(c, h.TargetEntityID)) return true;
    if (auto ev = h.Evidence.Parse(); ev && ev->is_object()) {
      const Json before = *ev;
      scrubEvidence(c, visible, *ev);
      // Written back only if scrubbing removed something, so untouched evidence keeps its text
      // exactly as stored.
      if (*ev != before) h.Evidence = envelope::ToJSONSorted(*ev);
    }
    return false;
  });
  return hits;
}

// Must be owned by a shared_ptr before Register runs, because bind() calls shared_from_this(),
// which throws otherwise. The members are set in the constructor and not reassigned afterwards, so
// requests share no changing state in this class itself.
class routes : public std::enable_shared_from_this<routes> {
 public:
  routes(std::shared_ptr<PatternService> svc, RouteOptions options)
      : svc_(std::move(svc)), options_(std::move(options)) {}

  // Editing, deleting and running a rule are three separate actions for the guard, so leave to
  // change a rule does not by itself include leave to evaluate, test or toggle it. The GET routes
  // are bound without a guard.
  void Register(http::RouterGroup& api) {
    auto& g = api.Group("/patterns");
    g.GET("/rules", bind(&routes::listRules));
    g.POST("/rules", guarded(kRule, "execute:write", &routes::createRule));
    g.GET("/rules/:id", bind(&routes::getRule));
    g.PUT("/rules/:id", guarded(kRule, "execute:write", &routes::updateRule));
    g.DELETE("/rules/:id", guarded(kRule, "execute:delete", &routes::deleteRule));
    g.POST("/rules/:id/evaluate", guarded(kRule, "execute:run", &routes::evaluateRule)).Blocking();
    g.POST("/rules/:id/test", guarded(kRule, "execute:run", &routes::testRule)).Blocking();
    g.POST("/rules/:id/transition", guarded(kRule, "execute:run", &routes::transitionRule));
    g.POST("/rules/:id/toggle", guarded(kRule, "execute:run", &routes::toggleRule));
    g.POST("/evaluate-all", guarded(kRule, "execute:run", &routes::evaluateAll)).Blocking();
    g.GET("/hits", bind(&routes::listHits));
    g.POST("/hits/:id/acknowledge", guarded(kHit, "execute:write", &routes::acknowledge));
    g.POST("/hits/:id/resolve", guarded(kHit, "execute:write", &routes::resolve));
    g.GET("/alerts", bind(&routes::listAlerts));
    // An alert is a hit listed in another way, so its :id is a hit id and the handlers are those
    // of the hit routes.
    g.POST("/alerts/:id/acknowledge", guarded(kHit, "execute:write", &routes::acknowledge));
    g.POST("/alerts/:id/resolve", guarded(kHit, "execute:write", &routes::resolve));
  }

 private:
  using Method = void (routes::*)(http::Context&);

  // Each handler holds the routes object: it lives as long as the router.
  http::Handler bind(Method m) {
    return [self = shared_from_this(), m](http::Context& c) { ((*self).*m)(c); };
  }
  http::Handler guarded(const char* resource, const char* action, Method m) {
    // The guard is handed over while routes are being mounted, so it has to be in the options by
    // then.
    return envelope::Guarded(options_.guard, resource, action, bind(m));
  }

  // The type of the result picks the ToJson overload, so a new kind of answer needs one that is
  // visible here.
  template <class T>
  void reply(http::Context& c, const Result<T>& r, int status = 200) {
    if (!r) return errorResponse(c, r.error());
    okData(c, ToJson(*r), status);
  }

  // The path ID, or its 400 answer.
  static std::optional<uint64_t> pathID(http::Context& c) {
    // On failure the answer has already been sent, so a caller that gets nullopt must simply
    // return; answering again would send a second response.
    auto id = envelope::parseUintID(c);
    if (!id) {
      errorResponse(c, id.error());
      return std::nullopt;
    }
    return *id;
  }

  void listRules(http::Context& c) { reply(c, svc_->ListRules(c)); }

  void createRule(http::Context& c) {
    auto body = envelope::decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto req = CreateRuleRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    // Set after decoding, so it overrides any "created_by" sent in the body.
    req->CreatedBy = envelope::currentUserID(c);
    auto id = svc_->CreateRule(c, *req);
    if (!id) return errorResponse(c, id.error());
    okData(c, envelope::IDData(*id), 201);
  }

  void getRule(http::Context& c) {
    auto id = pathID(c);
    if (id) reply(c, svc_->GetRule(c, *id));
  }

  void updateRule(http::Context& c) {
    auto id = pathID(c);
    if (!id) return;
    auto body = envelope::decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto req = UpdateRuleRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    if (auto st = svc_->UpdateRule(c, *id, *req); !st) return errorResponse(c, st.error());
    okData(c, envelope::IDData(*id));
  }

  void deleteRule(http::Context& c) {
    auto id = pathID(c);
    if (!id) return;
    if (auto st = svc_->DeleteRule(c, *id); !st) return errorResponse(c, st.error());
    okData(c, envelope::DeletedData(*id));
  }

  // What the caller may read: a test or evaluation runs over that alone,
  // so a hidden entity answers as a missing one.
  EntityKeep readable(http::Context& c) const {
    // An empty EntityKeep stands for no restriction, matching the empty filter in the options.
    if (!options_.entity_visible) return {};
    // The filter is copied but the request context is captured by reference, so the returned
    // function must not be kept beyond the current request.
    return [&c, visible = options_.entity_visible](const std::string& id) { return visible(c, id); };
  }

  void replyResult(http::Context& c, Result<EvaluationResult> r) {
    // Takes the result by value so that it can be scrubbed in place before it is rendered. An
    // error skips this step and is answered by reply().
    if (r) scrubResult(c, options_.entity_visible, *r);
    reply(c, r);
  }

  void evaluateRule(http::Context& c) {
    auto id = pathID(c);
    if (id) replyResult(c, svc_->EvaluateRule(c, *id, std::nullopt, readable(c)));
  }

  void testRule(http::Context& c) {
    auto id = pathID(c);
    if (id) replyResult(c, svc_->TestRule(c, *id, readable(c)));
  }

  void transitionRule(http::Context& c) {
    auto id = pathID(c);
    if (!id) return;
    auto body = envelope::decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto to = envelope::textMember(*body, "to");
    if (!to) return errorResponse(c, to.error());
    // An empty target status is turned away as a validation error before the rule is loaded.
    if (to->empty()) return errorResponse(c, validationErr("to（目标状态）不能为空"));
    auto rule = svc_->GetRule(c, *id);
    if (!rule) return errorResponse(c, rule.error());
    // The status just read is handed on as the starting point and is also what the answer shows as
    // "from": moving a draft to "testing" answers "from": "draft", "to": "testing".
    if (auto st = svc_->TransitionRule(c, *id, rule->Status, *to); !st) return errorResponse(c, st.error());
    okData(c, Json{{"id", *id}, {"from", rule->Status}, {"to", *to}});
  }

  void toggleRule(http::Context& c) {
    auto id = pathID(c);
    if (!id) return;
    auto status = svc_->ToggleRule(c, *id);
    if (!status) return errorResponse(c, status.error());
    okData(c, Json{{"id", *id}, {"status", *status}});
  }

  // The answer holds counts alone, so there is nothing to scrub; what the caller may not see is
  // kept out through readable().
  void evaluateAll(http::Context& c) { reply(c, svc_->EvaluateAll(c, readable(c))); }

  // The offset and limit count the hits the caller may see: pages are read
  // until the limit is filled, so hidden hits take no place.
  void listHits(http::Context& c) {
    HitFilter f{.Status = c.Query("status"),
                .RuleID = c.Query("rule_id"),
                .Limit = envelope::parseQueryInt(c, "limit", 100),
                .Offset = envelope::parseQueryInt(c, "offset", 0)};
    // Without a filter the asked limit and offset go to the service unchanged. The path below
    // replaces a limit of zero or less by 100 and a negative offset by 0.
    if (!options_.entity_visible) return reply(c, svc_->ListHits(c, f));
    reply(c, abac::KeptPages<PatternHit>(
                 f.Limit > 0 ? f.Limit : 100, f.Offset > 0 ? f.Offset : 0,
                 [&](int64_t offset, int64_t size) {
                   // Copied for each page, so the status and rule conditions stay in force while
                   // KeptPages chooses the offset and size.
                   HitFilter one = f;
                   one.Limit = size;
                   one.Offset = offset;
                   return svc_->ListHits(c, one);
                 },
                 [&](std::vector<PatternHit> page) {
                   return *visibleHits(c, options_.entity_visible, Result<std::vector<PatternHit>>(std::move(page)));
                 }));
  }

  void listAlerts(http::Context& c) {
    const int64_t asked = envelope::parseQueryInt(c, "limit", 200);
    if (!options_.entity_visible) return reply(c, svc_->ListAlerts(c, asked));
    const int64_t limit = asked > 0 ? asked : 200;
    // The newest alerts, read in growing windows until `limit` are seen.
    for (int64_t window = limit;; window *= 4) {
      auto all = svc_->ListAlerts(c, window);
      if (!all) return reply(c, all);
      // Has to be taken before `all` is moved away. Comparing the unfiltered count with the window
      // shows whether the service had more to give; the filtered count could not.
      const size_t read = all->size();
      auto shown = visibleHits(c, options_.entity_visible, std::move(all));
      if (static_cast<int64_t>(shown->size()) >= limit || static_cast<int64_t>(read) < window) {
        // A larger window can yield more than was asked for: 600 visible out of 800 are cut back
        // to the first 200.
        if (static_cast<int64_t>(shown->size()) > limit) shown->resize(static_cast<size_t>(limit));
        return reply(c, shown);
      }
    }
  }

  // A hit the caller may not see answers as a missing one.
  Status visibleHit(http::Context& c, uint64_t id) {
    // Skips the extra lookup when there is no filter; a missing hit is then left to the service
    // call that follows.
    if (!options_.entity_visible) return {};
    VT_TRY(auto hit, svc_->GetHit(c, id));
    if (!options_.entity_visible(c, hit.TargetEntityID)) return Fail(notFoundHitErr(id));
    return {};
  }

  void acknowledge(http::Context& c) {
    auto id = pathID(c);
    if (!id) return;
    // Checked before the service call, so a hidden hit is neither changed nor confirmed to exist.
    if (auto st = visibleHit(c, *id); !st) return errorResponse(c, st.error());
    if (auto st = svc_->AcknowledgeHit(c, *id); !st) return errorResponse(c, st.error());
    okData(c, Json{{"id", *id}, {"status", std::string(kHitAcknowledged)}});
  }

  void resolve(http::Context& c) {
    auto id = pathID(c);
    if (!id) return;
    if (auto st = visibleHit(c, *id); !st) return errorResponse(c, st.error());
    if (auto st = svc_->ResolveHit(c, *id); !st) return errorResponse(c, st.error());
    // The status in the answer is the fixed word for this move, sent once the service has
    // succeeded; the hit is not read again.
    okData(c, Json{{"id", *id}, {"status", std::string(kHitResolved)}});
  }

  std::shared_ptr<PatternService> svc_;
  RouteOptions options_;
};

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<PatternService> svc, RouteOptions options) {
  // Without a service no route is mounted at all.
  if (!svc) return;
  // This shared_ptr is a temporary. Once Register returns, the copies captured by the handlers are
  // what keeps the object alive.
  std::make_shared<routes>(std::move(svc), std::move(options))->Register(api);
}

}  // namespace vantri::brennic::pattern
