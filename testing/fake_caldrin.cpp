/*
 * Serves the ontology routes over HTTP from data that a test sets, and logs what clients sent.
 * Each route passes its request to Intercept, which records it and may answer it with a queued
 * reply or a 401; otherwise the route builds its answer from the stored lists or from earlier
 * runs. Test threads and server workers share the state in Impl, guarded by one mutex. That state
 * outlives a Stop, so a second Start carries on with it.
 */
#include "testing/fake_caldrin.h"

#include <deque>
#include <map>
#include <mutex>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::testing {

// Members declared after server are destroyed before it, so the server has to be stopped before an
// Impl goes away; ~FakeCaldrin does that through Stop.
struct FakeCaldrin::Impl {
  http::Router router;
  std::unique_ptr<http::Server> server;
  mutable std::mutex mu;
  std::map<std::string, std::deque<FakeReply>> queued;
  std::vector<CapturedRequest> requests;
  Json items = Json::array();
  Json events = Json::array();
  Json objectTypes = Json::array();
  std::set<std::string> tokens;
  std::map<std::string, Json> runs;
  int next_run = 1;

  // Records the request; true when it was answered here (scripted reply or
  // refused token).
  bool Intercept(http::Context& c) {
    // The lock ends with this call, so callers take mu only after Intercept returns: std::mutex
    // can't be locked twice by one thread.
    std::lock_guard lock(mu);
    const std::string& q = c.RawQuery();
    requests.push_back({c.Method(), q.empty() ? c.Path() : c.Path() + "?" + q, c.RequestHeaders(), c.Body()});
    // Replies are keyed by the path without its query and sent before the token check, so a
    // scripted reply also reaches a caller without a token.
    if (auto& q = queued[c.Path()]; !q.empty()) {
      FakeReply r = std::move(q.front());
      q.pop_front();
      c.Data(r.status, r.content_type, r.body);
      return true;
    }
    const std::string auth = c.Header("Authorization");
    // "Bearer " is 7 characters, so a size of 7 means an empty token.
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      c.JSON(401, Json{{"code", "AUTH_ERROR"}, {"error", "missing authorization header"}});
      return true;
    }
    if (!tokens.empty() && !tokens.contains(auth.substr(7))) {
      c.JSON(401, Json{{"code", "AUTH_ERROR"}, {"error", "invalid token"}});
      return true;
    }
    return false;
  }

  void Action(http::Context& c, const std::string& mode) {
    if (Intercept(c)) return;
    auto body = c.BodyJson();
    if (!body || !body->is_object()) {
      c.JSON(400, Json{{"code", "INVALID_REQUEST"}, {"error", "invalid request body"}});
      return;
    }
    std::lock_guard lock(mu);
    // Validate and execute share the counter, so a validate followed by an execute gives run_1 and
    // run_2, both found later under runs.
    const std::string id = "run_" + std::to_string(next_run++);
    Json run{{"operation_id", id},
             {"action_name", c.Param("name")},
             {"object_type_id", body->value("object_type_id", Json(0))},
             {"status", "succeeded"},
             {"mode", mode},
             {"params", body->value("params", Json::object())}};
    runs[id] = run;
    c.JSON(200, Json{{"code", 0}, {"data", run}});
  }
};

FakeCaldrin::FakeCaldrin() : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  auto& api = impl->router.Group("/api/v1/ontology");
  api.POST("/semantic-search", [impl](http::Context& c) {
    if (impl->Intercept(c)) return;
    std::lock_guard lock(impl->mu);
    c.JSON(200, Json{{"code", 0},
                     {"data", {{"items", impl->items}, {"total", impl->items.size()}}},
                     {"meta", {{"trace_id", util::NewUUID()}}}});
  });
  api.POST("/actions/:name/validate", [impl](http::Context& c) { impl->Action(c, "VALIDATE"); });
  api.POST("/actions/:name/execute", [impl](http::Context& c) {
    // The mode is needed before Action runs. A missing or non-object body gives EXECUTE here, and
    // Action then answers 400 unless Intercept answered first.
    auto body = c.BodyJson();
    std::string mode = body && body->is_object() ? body->value("mode", std::string("EXECUTE")) : "EXECUTE";
    impl->Action(c, mode.empty() ? "EXECUTE" : mode);
  });
  api.GET("/actions/runs/:id", [impl](http::Context& c) {
    if (impl->Intercept(c)) return;
    std::lock_guard lock(impl->mu);
    auto it = impl->runs.find(c.Param("id"));
    if (it == impl->runs.end()) {
      c.JSON(404, Json{{"code", "NOT_FOUND"}, {"error", "operation " + text::Quote(c.Param("id")) + " not found"}});
      return;
    }
    c.JSON(200, Json{{"code", 0}, {"data", it->second}});
  });
  api.GET("/objects", [impl](http::Context& c) {
    if (impl->Intercept(c)) return;
    std::lock_guard lock(impl->mu);
    Json out = Json::array();
    for (const auto& t : impl->objectTypes)
      out.push_back({{"object_type", t.value("object_type", Json::object())},
                     {"property_count", 0},
                     {"link_count", 0},
                     {"action_count", t.value("actions", Json::array()).size()}});
    c.JSON(200, Json{{"code", 0}, {"data", out}});
  });
  api.GET("/objects/:id", [impl](http::Context& c) {
    if (impl->Intercept(c)) return;
    std::lock_guard lock(impl->mu);
    for (const auto& t : impl->objectTypes) {
      const Json type = t.value("object_type", Json::object());
      // Ids are compared as decimal text: a stored 7 matches "7" but not "07".
      if (type.contains("id") && std::to_string(type["id"].get<uint64_t>()) == c.Param("id")) {
        c.JSON(200, Json{{"code", 0},
                         {"data", {{"object_type", type}, {"properties", Json::array()}, {"links", Json::array()},
                                   {"actions", t.value("actions", Json::array())}}}});
        return;
      }
    }
    c.JSON(404, Json{{"code", "NOT_FOUND"}, {"error", "object type not found"}});
  });
  api.GET("/change-events", [impl](http::Context& c) {
    if (impl->Intercept(c)) return;
    uint64_t after = 0;
    int64_t limit = 50;
    if (c.HasQuery("after_id")) {
      auto v = text::ParseUint(c.Query("after_id"));
      if (!v) return c.JSON(400, Json{{"code", "INVALID_REQUEST"}, {"error", "invalid after_id: " + c.Query("after_id")}});
      after = *v;
    }
    if (c.HasQuery("limit")) {
      auto v = text::ParseInt(c.Query("limit"));
      if (!v || *v <= 0) return c.JSON(400, Json{{"code", "INVALID_REQUEST"}, {"error", "invalid limit: " + c.Query("limit")}});
      limit = std::min<int64_t>(*v, 200);
    }
    std::lock_guard lock(impl->mu);
    Json out = Json::array();
    // Events keep the order in which the test listed them, and limit counts the ones selected.
    // With ids 1, 2, 3, after_id=1 and limit=1 the answer holds event 2 alone. An event without an
    // id counts as 0 and is never sent.
    for (const auto& e : impl->events) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      if (e.value("id", uint64_t{0}) > after) out.push_back(e);
    }
    c.JSON(200, Json{{"code", 0}, {"data", {{"events", out}}}});
  });
}

FakeCaldrin::~FakeCaldrin() { Stop(); }

Status FakeCaldrin::Start() {
  impl_->server = std::make_unique<http::Server>(
      impl_->router, http::ServerOptions{.host = "127.0.0.1",
                                         .port = 0,
                                         .io_threads = 1,
                                         .workers = 4,
                                         .shutdown_timeout = std::chrono::milliseconds(500)});
  return impl_->server->Start();
}

// Does nothing when no server runs, so a test may stop the fake itself and the destructor can call
// this again.
void FakeCaldrin::Stop() {
  if (impl_->server) {
    (void)impl_->server->Stop();
    impl_->server.reset();
  }
}

std::string FakeCaldrin::BaseURL() const {
  // Without a running server the port reads 0, so call this after Start.
  return "http://127.0.0.1:" + std::to_string(impl_->server ? impl_->server->Port() : 0);
}

// path must be the concrete request path, such as /api/v1/ontology/actions/runs/run_1, without a
// query. Replies for one path queue up and each is used once.
void FakeCaldrin::Push(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(reply));
}

void FakeCaldrin::SetSearchItems(Json items) {
  std::lock_guard lock(impl_->mu);
  impl_->items = std::move(items);
}

void FakeCaldrin::SetChangeEvents(Json events) {
  std::lock_guard lock(impl_->mu);
  impl_->events = std::move(events);
}

void FakeCaldrin::SetObjectTypes(Json types) {
  std::lock_guard lock(impl_->mu);
  impl_->objectTypes = std::move(types);
}

void FakeCaldrin::AcceptTokens(std::set<std::string> tokens) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens = std::move(tokens);
}

std::vector<CapturedRequest> FakeCaldrin::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Clears the log alone: queued replies, stored runs and the run counter stay as they are.
void FakeCaldrin::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace vantri::testing
