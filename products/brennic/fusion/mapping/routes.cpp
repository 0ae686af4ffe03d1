// The five graph-mapping routes.
#include "platform/http/context.h"
#include "platform/task/task.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/fusion/mapping/service.h"

namespace vantri::brennic::fusion::mapping {

namespace {

using envelope::errorResponse;
using envelope::okData;

// "3, ,5" -> {3, 5}; a piece that is no positive integer is refused.
Result<std::vector<uint64_t>> parseIDs(std::string_view raw) {
  std::vector<uint64_t> ids;
  raw = text::TrimUnicodeSpace(raw);
  // A missing or blank query value gives an empty list and no error; ListMappings then answers for
  // the sources as a whole.
  if (raw.empty()) return ids;
  for (const std::string& piece : text::Split(raw, ",")) {
    std::string_view p = text::TrimUnicodeSpace(piece);
    if (p.empty()) continue;
    auto id = text::ParseUint(p);
    // The first bad piece ends the parse and drops the ids read before it, so "3,x" fails with a
    // message naming x. Zero does parse as a number, hence its own check.
    if (!id || *id == 0)
      return Fail(ierr::New(ierr::ErrInvalidRequest, "ids 参数须为逗号分隔的正整数，当前 " + std::string(p)));
    ids.push_back(*id);
  }
  return ids;
}

// `guard`, when set, then the handler unless the guard aborted.
http::Handler behind(const http::Handler& guard, http::Handler handler) {
  // Calling an empty std::function throws, so without a guard the handler is registered bare.
  if (!guard) return handler;
  // Both handlers are captured by value because the wrapper outlives this call.
  return [guard, handler = std::move(handler)](http::Context& c) {
    guard(c);
    if (!c.IsAborted()) handler(c);
  };
}

}  // namespace

// Guards go by position: the first covers saving, the second starting a run; a shorter list leaves
// the later ones null, which behind() passes over. Each handler holds its own shared_ptr, so the
// service lives at least as long as the routes.
void RegisterGraphMappingRoutes(http::RouterGroup& signed_in, http::RouterGroup& admin,
                                std::shared_ptr<GraphMappingService> svc, std::vector<http::Handler> guards) {
  const http::Handler save_guard = guards.size() > 0 ? guards[0] : nullptr;
  const http::Handler run_guard = guards.size() > 1 ? guards[1] : nullptr;

  signed_in.GET("/ingestion/graph-mappings", [svc](http::Context& c) {
    auto ids = parseIDs(c.Query("ids"));
    if (!ids) return errorResponse(c, ids.error());
    auto out = svc->ListMappings(c, *ids);
    if (!out) return errorResponse(c, out.error());
    okData(c, std::move(*out));
  });

  signed_in.GET("/ingestion/sources/:id/graph-mapping", [svc](http::Context& c) {
    auto id = envelope::parseUintPathParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    auto out = svc->GetMapping(c, *id);
    if (!out) return errorResponse(c, out.error());
    okData(c, std::move(*out));
  });

  admin.PUT("/ingestion/sources/:id/graph-mapping", behind(save_guard, [svc](http::Context& c) {
              auto id = envelope::parseUintPathParam(c, "id");
              if (!id) return errorResponse(c, id.error());
              auto body = envelope::decodeJSON(c);
              if (!body) return errorResponse(c, body.error());
              GraphMappingRequest req;
              // An unknown field such as "extra" is refused here, before the service sees the
              // request.
              if (auto st = FromJson(*body, req); !st)
                return errorResponse(c, ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: " + ErrorText(st.error())));
              auto out = svc->SaveMapping(c, *id, &req);
              if (!out) return errorResponse(c, out.error());
              okData(c, std::move(*out));
            }));

  admin.POST("/ingestion/sources/:id/map-to-graph", behind(run_guard, [svc](http::Context& c) {
               auto id = envelope::parseUintPathParam(c, "id");
               if (!id) return errorResponse(c, id.error());
               // The body is optional: an empty one, broken JSON, a non-object or a non-boolean
               // such as "no" all leave the default true, and none of them is an error.
               bool include_ingest = true;
               if (auto body = envelope::decodeJSON(c); body && body->is_object()) {
                 auto it = body->find("include_ingest");
                 if (it != body->end() && it->is_boolean()) include_ingest = it->get<bool>();
               }
               // The answer is the task as queued, not the outcome of the run; the caller follows
               // the task by its id.
               auto t = svc->MapToGraphAsync(c, *id, envelope::currentUserID(c), include_ingest);
               if (!t) return errorResponse(c, t.error());
               okData(c, task::ToJson(*t));
             }));

  // This is the one route marked Blocking, and routes_test checks that flag. An absent table is
  // left to InferMapping to refuse, after it has looked up the source.
  admin
      .GET("/ingestion/sources/:id/mapping-suggest",
           [svc](http::Context& c) {
             auto id = envelope::parseUintPathParam(c, "id");
             if (!id) return errorResponse(c, id.error());
             auto out = svc->InferMapping(c, *id, c.Query("table"));
             if (!out) return errorResponse(c, out.error());
             okData(c, ToJson(*out));
           })
      .Blocking();
}

}  // namespace vantri::brennic::fusion::mapping
