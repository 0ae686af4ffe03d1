/*
 * Turns HTTP requests into Resolver calls and writes each outcome, result or error, in the shared
 * envelope. Register binds paths to member functions: writes go through guarded, which runs the
 * access check before the handler, while reads go through bind alone. Where a path carries a
 * numeric ID, it is parsed before the resolver is called. Reads of clusters, pairs, statistics and
 * reviews, like the three review actions, also hand the resolver the caller's visibility filters
 * built by access. A confirmed merge is followed by two events whose failure does not change the
 * answer.
 */
#include "products/brennic/resolution/routes.h"

#include "platform/http/context.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/fusion/routes.h"

namespace vantri::brennic::resolution {

namespace {

using envelope::errorResponse;
using envelope::okData;

// Must already be owned by a shared_ptr when Register runs: bind and guarded call
// shared_from_this, which throws std::bad_weak_ptr on an unowned object. The fields are set once
// in the constructor, and no request state is kept here.
class routes : public std::enable_shared_from_this<routes> {
 public:
  routes(std::shared_ptr<Resolver> resolver, RouteOptions options)
      : resolver_(std::move(resolver)), options_(std::move(options)) {}

  void Register(http::RouterGroup& api) {
    auto& g = api.Group("/resolution");
    g.POST("/jobs", guarded("resolution.job", "execute:write", &routes::createJob));
    g.POST("/jobs/:id/run", guarded("resolution.job", "execute:run", &routes::runJob)).Blocking();
    g.GET("/jobs", bind(&routes::listJobs));
    g.GET("/jobs/:id", bind(&routes::getJob));
    g.GET("/jobs/:id/clusters", bind(&routes::clusters));
    g.GET("/jobs/:id/pairs", bind(&routes::pairs));
    g.GET("/jobs/:id/stats", bind(&routes::stats));
    g.GET("/reviews", bind(&routes::listReviews));
    g.POST("/reviews/:id/confirm", guarded("resolution.review", "execute:write", &routes::confirm));
    g.POST("/reviews/:id/reject", guarded("resolution.review", "execute:write", &routes::reject));
    g.POST("/reviews/:id/split", guarded("resolution.review", "execute:review", &routes::split));
  }

 private:
  using Method = void (routes::*)(http::Context&);

  // Each handler holds the routes object: it lives as long as the router.
  http::Handler bind(Method m) {
    return [self = shared_from_this(), m](http::Context& c) { ((*self).*m)(c); };
  }
  http::Handler guarded(const char* resource, const char* action, Method m) {
    // The guard factory is called once per route, at registration; the handler it returns then
    // serves each request to that route.
    http::Handler pep = options_.guard ? options_.guard(resource, action) : http::Handler{};
    return [self = shared_from_this(), pep = std::move(pep), m](http::Context& c) {
      if (pep) pep(c);
      // An aborted context means the check has refused, so the method is not entered and the
      // resolver is not called.
      if (!c.IsAborted()) ((*self).*m)(c);
    };
  }

  // Answers a result or its error.
  template <class T>
  void reply(http::Context& c, const Result<T>& r, int status = 200) {
    if (!r) return errorResponse(c, r.error());
    // The status applies to success only: createJob passes 201, while an error takes its answer
    // from errorResponse.
    okData(c, ToJson(*r), status);
  }

  // The filters keep a reference to c and a bare this, so the returned value may be used only
  // while the request is being handled. An option that is not set leaves its filter empty.
  ReviewAccess access(http::Context& c) const {
    ReviewAccess a;
    if (options_.read_allowed) {
      a.entity_visible = [this, &c](const fusion::FusedEntity& e) {
        return fusion::FusedEntityReadable(c, options_.read_allowed, e);
      };
    }
    if (options_.node_visible) {
      a.node_visible = [this, &c](const graph::GraphNode& n) { return options_.node_visible(c, n); };
    }
    return a;
  }

  // The optional body of a review action; a body that does not decode
  // counts as none.
  static std::string bodyText(const http::Context& c, const char* key) {
    auto body = envelope::decodeJSON(c);
    if (!body) return "";
    auto v = envelope::textMember(*body, key);
    return v ? *v : "";
  }

  void createJob(http::Context& c) {
    auto body = envelope::decodeJSONStrict(
        c, {"name", "description", "entity_type", "source_ids", "enable_ai", "created_by", "thresholds"});
    if (!body) return errorResponse(c, body.error());
    // Two stages can refuse the body: decoding rejects unknown fields, then this conversion
    // rejects members it cannot take. No job is created in either case.
    auto req = CreateJobRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    // "created_by" is an accepted field, but its value is overwritten here, so a client cannot
    // create a job in another user's name.
    req->CreatedBy = envelope::currentUserID(c);
    reply(c, resolver_->CreateJob(c, *req), 201);
  }

  void runJob(http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // The job is loaded first so that an unknown ID is answered with the lookup's error and no run
    // starts.
    auto job = resolver_->GetJob(c, *id);
    if (!job) return errorResponse(c, job.error());
    reply(c, resolver_->RunJob(c, std::move(*job)));
  }

  void listJobs(http::Context& c) { reply(c, resolver_->ListJobs(c)); }

  // Shared shape of the reads by numeric ID: call receives the parsed ID and returns a Result,
  // from which reply deduces its type.
  template <class F>
  void byID(http::Context& c, F call) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    reply(c, call(*id));
  }
  void getJob(http::Context& c) {
    byID(c, [&](uint64_t id) { return resolver_->GetJob(c, id); });
  }
  // Clusters, pairs and their counts show only what the caller's read
  // filter shows.
  void clusters(http::Context& c) {
    byID(c, [&](uint64_t id) -> Result<std::vector<EntityCluster>> {
      VT_TRY(auto all, resolver_->GetClusters(c, id));
      return resolver_->VisibleClusters(c, std::move(all), access(c));
    });
  }
  void pairs(http::Context& c) {
    byID(c, [&](uint64_t id) -> Result<std::vector<ResolutionPair>> {
      VT_TRY(auto all, resolver_->GetPairs(c, id, c.Query("status")));
      return resolver_->VisiblePairs(c, std::move(all), access(c));
    });
  }
  void stats(http::Context& c) {
    byID(c, [&](uint64_t id) { return resolver_->VisibleStats(c, id, access(c)); });
  }
  void listReviews(http::Context& c) {
    auto all = resolver_->ListPendingReviews(c);
    // A failed listing is passed on as it is, so reply answers its error; only a successful one is
    // filtered.
    reply(c, all ? resolver_->VisiblePairs(c, std::move(*all), access(c)) : all);
  }

  void confirm(http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    const std::string reason = bodyText(c, "reason");
    if (auto st = resolver_->ConfirmMerge(c, *id, envelope::currentUserID(c), reason, access(c)); !st)
      return errorResponse(c, st.error());
    // Published only after ConfirmMerge has succeeded; a refused confirm has already returned
    // above.
    publishConfirmMergeEvents(c, *id);
    okData(c, Json{{"confirmed", true}, {"pair_id", *id}});
  }

  void reject(http::Context& c) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    const std::string reason = bodyText(c, "reason");
    if (auto st = resolver_->RejectMerge(c, *id, envelope::currentUserID(c), reason, access(c)); !st)
      return errorResponse(c, st.error());
    okData(c, Json{{"rejected", true}, {"pair_id", *id}});
  }

  // The path carries a graph node ID here, unless the body names one.
  void split(http::Context& c) {
    // An absent, empty or undecodable "entity_id" falls back to the path:
    // "/reviews/resolved:person:e17/split" without a body splits "resolved:person:e17". The ID
    // stays text and is not parsed as a number.
    std::string entity = bodyText(c, "entity_id");
    if (entity.empty()) entity = c.Param("id");
    if (auto st = resolver_->SplitEntities(c, entity, envelope::currentUserID(c), access(c)); !st)
      return errorResponse(c, st.error());
    okData(c, Json{{"split", true}, {"entity_id", entity}});
  }

  void publishConfirmMergeEvents(http::Context& c, uint64_t pair_id) {
    if (!options_.events) return;
    // The pair is read again after the merge because the events need its job and both entity IDs.
    auto pair = resolver_->GetPair(c, pair_id);
    if (!pair) {
      // The merge is already done at this point, so a failed read costs the events and is logged,
      // and the caller still gets the success answer.
      options_.logger.Warn(c, "Brennic 审核合并后读取匹配对失败",
                           {{"pair_id", pair_id}, {"error", ErrorText(pair.error())}});
      return;
    }
    Json completed{{"pair_id", pair_id}, {"status", kStatusManualMerged}};
    // A pair with job ID 0 belongs to no job, so the member is left out instead of being sent as
    // 0.
    if (pair->JobID != 0) completed["job_id"] = pair->JobID;
    publishResolutionEvent(c, "resolution.job.completed", std::move(completed));
    publishResolutionEvent(
        c, "entity.merged",
        Json{{"pair_id", pair_id}, {"entity_a_id", pair->EntityAID}, {"entity_b_id", pair->EntityBID}});
  }

  // Callers must have checked options_.events for null. A failed publish is only logged, so a
  // failure on the first topic does not stop the second.
  void publishResolutionEvent(http::Context& c, const std::string& topic, Json payload) {
    fusion::Event e{.Topic = topic, .Source = "resolution", .Payload = std::move(payload)};
    if (auto st = options_.events->Publish(c, e); !st)
      options_.logger.Warn(c, "Brennic 实体解析领域事件发布失败", {{"topic", topic}, {"error", ErrorText(st.error())}});
  }

  std::shared_ptr<Resolver> resolver_;
  RouteOptions options_;
};

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<Resolver> resolver, RouteOptions options) {
  // The local shared_ptr ends with this statement; the handlers' copies keep the object alive
  // afterwards.
  std::make_shared<routes>(std::move(resolver), std::move(options))->Register(api);
}

}  // namespace vantri::brennic::resolution
