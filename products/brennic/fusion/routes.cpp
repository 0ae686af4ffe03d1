/*
 * Serves sources, batches and fused entities over HTTP by turning requests into FusionService
 * calls and results or errors into the shared envelope. Source changes, runs, pauses and resumes
 * pass the admin gate and then an access-policy check; batch and entity reads pass a reader gate.
 * Entities are also filtered one by one by classification and masked before they leave. Progress
 * is the one long-lived request: it holds a thread, listens on a queue and falls back on the
 * stored batch row, so it needs a stream limit and cleanup on each way out.
 */
#include "products/brennic/fusion/routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/http/context.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/abac/mask.h"
#include "products/brennic/abac/shown.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::fusion {

namespace {

using envelope::currentUserID;
using envelope::errorResponse;
using envelope::okData;
using envelope::parseUintID;

constexpr const char* kEntityResource = "ingestion.entity";

// The body decoded as the envelope does, its numbers kept as written (the
// records of a manual source keep every digit).
Result<Json> decodeExact(const http::Context& c) {
  // The first decode is run for its errors alone, so a bad body is refused as on other routes. The
  // body is then parsed again, because the exact parse is what keeps long numbers unrounded.
  VT_CHECK(envelope::decodeJSON(c));
  return json::ParseExact(c.Body());
}

// Callers turn a missing result into 0, so source_id=abc reaches the service just like
// source_id=0.
std::optional<uint64_t> queryUint(const http::Context& c, std::string_view key) {
  return text::ParseUint(c.Query(key));
}

// The document is parsed with exact numbers, so masking one field does not round a long number in
// another when the text is written back.
void maskDocument(JSON& doc) {
  auto v = json::ParseExact(doc.String(), true);
  if (!v || v->is_null()) return;
  doc = ToJSONSorted(abac::MaskMap(*v, {}));
}

// The object must already be owned by a shared_ptr when Register runs, since bind calls
// shared_from_this, which throws otherwise.
class Routes : public std::enable_shared_from_this<Routes> {
 public:
  Routes(std::shared_ptr<FusionService> svc, RouteOptions opt) : svc_(std::move(svc)), opt_(std::move(opt)) {}

  // Two groups share one path prefix but have different gates, so the group a route is added to
  // decides who may call it. A gate that is not set adds no handler.
  void Register(http::RouterGroup& api) {
    std::vector<http::Handler> gate;
    if (opt_.admin_gate) gate.push_back(opt_.admin_gate);
    auto& admin = api.Group("/ingestion", std::move(gate));
    admin.GET("/sources", bind(&Routes::listSources));
    admin.POST("/sources", guarded("execute:write", &Routes::createSource));
    admin.GET("/sources/:id", bind(&Routes::getSource));
    admin.PUT("/sources/:id", guarded("execute:write", &Routes::updateSource));
    admin.DELETE("/sources/:id", guarded("execute:delete", &Routes::deleteSource));
    admin.POST("/sources/:id/run", guarded("execute:run", &Routes::runSource));
    admin.POST("/batches/:id/pause", guarded("execute:run", &Routes::pauseBatch));
    admin.POST("/batches/:id/resume", guarded("execute:run", &Routes::resumeBatch));
    std::vector<http::Handler> reader;
    if (opt_.reader_gate) reader.push_back(opt_.reader_gate);
    auto& readers = api.Group("/ingestion", std::move(reader));
    readers.GET("/batches", bind(&Routes::listBatches));
    readers.GET("/batches/:id", bind(&Routes::getBatch));
    // Marked as blocking because the handler waits inside its loop for as long as the batch runs.
    readers.GET("/batches/:id/progress", bind(&Routes::progress)).Blocking();
    readers.GET("/entities", bind(&Routes::listEntities));
  }

 private:
  using Method = void (Routes::*)(http::Context&);

  http::Handler bind(Method m) {
    return [self = shared_from_this(), m](http::Context& c) { (self.get()->*m)(c); };
  }
  // The access-policy check of "ingestion.source", then the handler.
  http::Handler guarded(const char* action, Method m) {
    // The check is built once, at registration, and serves every request of the route. Without a
    // guard option it stays empty and is skipped.
    http::Handler pep = opt_.guard ? opt_.guard("ingestion.source", action) : http::Handler{};
    return [pep = std::move(pep), handler = bind(m)](http::Context& c) {
      if (pep) pep(c);
      // The check reports a refusal by aborting the context, not by a return value. Without this
      // test the handler would still run after a refusal.
      if (!c.IsAborted()) handler(c);
    };
  }

  void listSources(http::Context& c) {
    auto list = svc_->ListSources(c);
    if (!list) return errorResponse(c, list.error());
    okData(c, ToJson(*list));
  }

  void createSource(http::Context& c) {
    auto body = decodeExact(c);
    if (!body) return errorResponse(c, body.error());
    auto req = CreateSourceRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    auto id = svc_->CreateSource(c, *req);
    if (!id) return errorResponse(c, id.error());
    okData(c, Json{{"id", *id}}, 201);
  }

  void getSource(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto s = svc_->GetSource(c, *id);
    if (!s) return errorResponse(c, s.error());
    okData(c, ToJson(*s));
  }

  void updateSource(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto body = decodeExact(c);
    if (!body) return errorResponse(c, body.error());
    auto req = UpdateSourceRequestFromJson(*body);
    if (!req) return errorResponse(c, req.error());
    if (auto st = svc_->UpdateSource(c, *id, *req); !st) return errorResponse(c, st.error());
    okData(c, Json{{"id", *id}});
  }

  void deleteSource(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    if (auto st = svc_->DeleteSource(c, *id); !st) return errorResponse(c, st.error());
    okData(c, Json{{"deleted", *id}});
  }

  void runSource(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto b = svc_->IngestAsync(c, *id, currentUserID(c));
    if (!b) return errorResponse(c, b.error());
    okData(c, ToJson(*b));
  }

  void pauseBatch(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    if (auto st = svc_->PauseBatch(c, *id); !st) return errorResponse(c, st.error());
    okData(c, Json{{"paused", true}, {"batch_id", *id}});
  }

  void resumeBatch(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    if (auto st = svc_->ResumeBatch(c, *id); !st) return errorResponse(c, st.error());
    okData(c, Json{{"resumed", true}, {"batch_id", *id}});
  }

  void listBatches(http::Context& c) {
    auto list = svc_->ListBatches(c, queryUint(c, "source_id").value_or(0));
    if (!list) return errorResponse(c, list.error());
    okData(c, ToJson(*list));
  }

  void getBatch(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto b = svc_->GetBatch(c, *id);
    if (!b) return errorResponse(c, b.error());
    okData(c, ToJson(*b));
  }

  // False means the event could not be written; the progress loop takes that as the end of the
  // stream.
  static bool writeEvent(http::Context& c, const ProgressEvent& e) {
    return static_cast<bool>(c.SSEvent("", json::Write(ToJson(e))));
  }

  // The batch's progress as server-sent events until it leaves "running".
  void progress(http::Context& c) {
    auto id = parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    // The batch is loaded before any stream header is set, so an unknown id gets an ordinary error
    // reply.
    auto b = svc_->GetBatch(c, *id);
    if (!b) return errorResponse(c, b.error());
    c.SetHeader("Content-Type", "text/event-stream");
    c.SetHeader("Cache-Control", "no-cache");
    c.SetHeader("Connection", "keep-alive");
    // Tells an nginx proxy not to collect the events in its buffer, which would hold them back
    // from the client.
    c.SetHeader("X-Accel-Buffering", "no");
    auto stored = [](const IngestionBatch& batch) {
      return ProgressEvent{batch.ID, batch.ImportedRecords, batch.TotalRecords,
                           ProgressStatusForBatchStatus(batch.Status)};
    };
    // A batch that is not running gets one event from its row and takes up no stream slot.
    if (b->Status != "running") {
      c.SetStatus(200);
      (void)writeEvent(c, stored(*b));
      return;
    }
    // A waiting stream holds its thread: only so many wait at once.
    if (streams_.fetch_add(1) >= opt_.max_progress_streams) {
      streams_.fetch_sub(1);
      return errorResponse(c, ierr::New(ierr::ErrRateLimitExceeded, "等待中的进度流已达上限，请稍后重试"));
    }
    // Gives the place back on whichever return ends the request. It is declared before Leave, so
    // the queue is unsubscribed first and the place freed last.
    struct Held {
      std::atomic<int>& n;
      ~Held() { n.fetch_sub(1); }
    } held{streams_};
    // The batch may end between the load above and this call, and its last event would then be
    // missed. The check of the row after a quiet second covers that gap.
    auto q = svc_->SubscribeProgress(c, *id);
    if (!q) return errorResponse(c, q.error());
    struct Leave {
      FusionService& svc;
      uint64_t id;
      std::shared_ptr<ProgressQueue> q;
      ~Leave() { svc.UnsubscribeProgress(id, q); }
    } leave{*svc_, *id, *q};
    c.SetStatus(200);
    if (!c.Write("")) return;
    // Reloads outlive the request, so one begun as the client leaves ends.
    const ctx::Context bg = c.Ctx().WithoutCancel();
    std::optional<ProgressEvent> last_terminal;
    // A batch that another instance runs sends nothing to this queue: when
    // it stays quiet, the stored row tells whether the batch still runs.
    const auto stop = c.Ctx().StopToken();
    while (true) {
      // No event can mean a quiet second, a closed queue or a stop request; the lines below tell
      // them apart.
      auto ev = (*q)->PopFor(std::chrono::seconds(1), stop);
      if (!ev) {
        if (c.ClientGone()) return;
        if ((*q)->Closed() || stop.stop_requested()) break;  // closed and drained
        auto now = svc_->GetBatch(bg, *id);
        // A failed reload does not end the stream; the next quiet second tries again.
        if (now && now->Status != "running") break;
        continue;
      }
      if (!writeEvent(c, *ev)) return;
      if (ev->Status == "running") continue;
      auto now = svc_->GetBatch(bg, *id);
      // An end event may arrive before the row is updated. The stream closes here only if the row
      // agrees; otherwise the event is remembered and the loop goes on, so that a different stored
      // outcome can still be sent.
      if (now && ProgressStatusForBatchStatus(now->Status) == ev->Status) return;
      last_terminal = *ev;
    }
    auto now = svc_->GetBatch(bg, *id);
    if (!now) return;
    const ProgressEvent final_event = stored(*now);
    // The client already has this end status, so it is not sent twice. If the row says something
    // else, the row has the last word.
    if (last_terminal && last_terminal->Status == final_event.Status) return;
    (void)writeEvent(c, final_event);
  }

  void listEntities(http::Context& c) {
    FusedEntityFilter f;
    f.EntityType = c.Query("entity_type");
    f.SchemaType = c.Query("schema_type");
    f.Status = c.Query("status");
    f.SourceID = queryUint(c, "source_id").value_or(0);
    f.BatchID = queryUint(c, "batch_id").value_or(0);
    // A limit of 0 or below becomes 100, and a negative offset becomes 0.
    const int64_t asked = envelope::parseQueryInt(c, "limit", 100);
    // The offset and limit count the entities the caller may read: pages
    // are read until the limit is filled, so hidden ones take no place.
    auto out = abac::KeptPages<FusedEntity>(
        asked > 0 ? asked : 100, std::max<int64_t>(envelope::parseQueryInt(c, "offset", 0), 0),
        [&](int64_t offset, int64_t size) {
          // KeptPages chooses the offset and size of each fetch, so they differ from what the
          // client asked for; the other filter fields stay the same from page to page.
          f.Limit = size;
          f.Offset = offset;
          return svc_->ListFusedEntities(c, f);
        },
        [&](std::vector<FusedEntity> page) { return VisibleEntities(c, opt_.read_allowed, std::move(page)); });
    if (!out) return errorResponse(c, out.error());
    okData(c, ToJson(*out));
  }

  std::shared_ptr<FusionService> svc_;
  RouteOptions opt_;
  // Counts the progress requests now waiting, across all handler threads, hence atomic.
  std::atomic<int> streams_{0};
};

}  // namespace

// Raw is consulted only when Properties does not parse or names no classification. The result is
// never empty: the single "" at the end makes the caller's loop run once and check the entity as
// unclassified, where an empty list would skip the check and let it through.
std::vector<std::string> FusedEntityClassifications(const FusedEntity& e) {
  for (const JSON* doc : {&e.Properties, &e.Raw}) {
    auto v = doc->Parse();
    if (!v) continue;
    auto out = abac::Classifications(*v);
    if (!out.empty()) return out;
  }
  return {""};
}

// An entity with several classifications is readable only if each one is allowed; the first
// refusal decides. Without a check function every entity is readable.
bool FusedEntityReadable(http::Context& c, const ReadAllowed& read_allowed, const FusedEntity& e) {
  if (!read_allowed) return true;
  for (const auto& cls : FusedEntityClassifications(e))
    if (!read_allowed(c, kEntityResource, text::TrimUnicodeSpace(cls).empty() ? "unclassified" : cls)) return false;
  return true;
}

// The read check comes before masking because it takes the classifications from the documents as
// stored. Entities that pass keep their order and are moved, not copied.
std::vector<FusedEntity> VisibleEntities(http::Context& c, const ReadAllowed& read_allowed,
                                         std::vector<FusedEntity> entities) {
  std::vector<FusedEntity> out;
  out.reserve(entities.size());
  for (auto& e : entities) {
    if (!FusedEntityReadable(c, read_allowed, e)) continue;
    maskDocument(e.Properties);
    maskDocument(e.Raw);
    out.push_back(std::move(e));
  }
  return out;
}

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<FusionService> svc, RouteOptions options) {
  // Each handler holds the handler set, so it lives as long as the router.
  std::make_shared<Routes>(std::move(svc), std::move(options))->Register(api);
}

}  // namespace vantri::brennic::fusion
