// A fake of the data platform's ontology API on 127.0.0.1, answering as
// the data platform does, for the clients that call it (the ostrel
// ontology client and its action routes).
//
//   testing::FakeCaldrin caldrin;
//   ASSERT_TRUE(caldrin.Start());
//   caldrin.SetSearchItems(Json::array({{{"type", "object"}, {"name", "order"}, ...}}));
//   caldrin.Push("/api/v1/ontology/semantic-search", {.status = 500, .body = "down"});
//   auto seen = caldrin.Requests();   // method, path (with "?query" when sent), headers, body
//
// Routes (under /api/v1, every one behind a bearer token: without one 401
// {"code":"AUTH_ERROR","error":...}; with AcceptTokens set, only those):
//   POST /ontology/semantic-search     {"code":0,"data":{"items","total"},"meta":{"trace_id"}}
//   POST /ontology/actions/:name/validate, /execute
//        {"code":0,"data":{"operation_id":"run_N","action_name":<path name>,"mode","status":"succeeded",
//                          "params"}}; the run is kept for:
//   GET  /ontology/actions/runs/:id    {"code":0,"data":<run>}, 404 {"code":"NOT_FOUND",
//        "error":"operation \"<id>\" not found"} for an unknown run
//   GET  /ontology/objects              {"code":0,"data":[{"object_type","property_count","link_count",
//        "action_count"}]}; GET /ontology/objects/:id {"code":0,"data":{"object_type","properties",
//        "links","actions"}}, 404 for an unknown id
//   GET  /ontology/change-events       after_id (default 0), limit (default 50, above 0, at most 200)
// A reply pushed for a path (the route's path as requested) is answered
// first, in order.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "testing/fake_llm.h"

namespace vantri::testing {

class FakeCaldrin {
 public:
  FakeCaldrin();
  ~FakeCaldrin();
  FakeCaldrin(const FakeCaldrin&) = delete;
  FakeCaldrin& operator=(const FakeCaldrin&) = delete;

  Status Start();
  void Stop();
  std::string BaseURL() const;

  void Push(const std::string& path, FakeReply reply);
  // The hits of every search (a JSON list of items).
  void SetSearchItems(Json items);
  // The change events of the feed (JSON objects with an "id").
  void SetChangeEvents(Json events);
  // The object types of the ontology: [{"object_type":{"id","name"},"actions":[{"id","name"}]}].
  void SetObjectTypes(Json types);
  // Only these bearer tokens pass; empty: any non-empty token.
  void AcceptTokens(std::set<std::string> tokens);

  std::vector<CapturedRequest> Requests() const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::testing
