// The nine "/reports" and "/report-runs" routes.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/report/report.h"

namespace vantri::caldrin::report {
namespace {

namespace env = envelope;

// 2^20 = 1048576 bytes, or 1 MiB.
constexpr size_t kBodyLimit = size_t{1} << 20;

// May be empty, which is why the report list tests for it before comparing owners.
std::string caller(const http::Context& c) { return env::ActingUser(c, ""); }

// An optional body: absent or undecodable reads as an empty object.
Json optionalBody(const http::Context& c) {
  // A blank body is settled before any parsing. Valid JSON that isn't an object, such as [1], also
  // ends up as an empty object, so callers can use find() without a type check.
  if (text::TrimSpace(c.Body()).empty()) return Json::object();
  auto j = c.BodyJson();
  return j && j->is_object() ? std::move(*j) : Json::object();
}

// Gives an empty list for a missing key or a value that isn't an array, and skips elements that
// aren't strings: ["a", 1, "b"] becomes a and b. The dispatch route reads an empty list as "use
// the report's own setting".
std::vector<std::string> optionalTexts(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Starts from an explicit array so that an empty list is sent as [] and not null.
Json items(const std::vector<DispatchItem>& list) {
  Json out = Json::array();
  for (const auto& i : list) out.push_back(ToJson(i));
  return out;
}

Json runs(const std::vector<ReportRun>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(ToJson(r));
  return out;
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the service lives as long as the
// routes do. Handlers for a single report load it through ReadableReport or ChangeableReport
// before acting on it, and that is where access is decided.
void RegisterRoutes(http::RouterGroup& parent, std::shared_ptr<Service> svc) {
  auto& g = parent.Group("");
  g.SetBodyLimit(kBodyLimit);

  g.GET("/reports", [svc](http::Context& c) {
    auto list = svc->ListReports(c);
    if (!list) return env::Fail(c, list.error());
    const std::string me = caller(c);
    Json out = Json::array();
    // ListReports is filtered here: system reports go to everyone, the rest only to their owner.
    // Without the test for an empty caller, an unidentified one would match reports whose owner is
    // empty.
    for (const auto& r : *list)
      if (r.Owner == kSystemOwner || (!me.empty() && r.Owner == me)) out.push_back(ToJson(r));
    // Read before out is moved into the response, and counted after filtering, so it tells nothing
    // about reports the caller can't see.
    const size_t total = out.size();
    env::Ok(c, Json{{"reports", std::move(out)}, {"total", total}});
  });
  g.POST("/reports", [svc](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = CreateReportRequestFromJson(*body);
    if (!req) return env::Fail(c, req.error());
    // Set after parsing, so a body can't name somebody else as owner.
    req->Owner = caller(c);
    auto r = svc->CreateReport(c, *req);
    if (!r) return env::Fail(c, r.error());
    env::Ok(c, ToJson(*r));
  });
  g.GET("/reports/:id", [svc](http::Context& c) {
    auto r = svc->ReadableReport(c, c.Param("id"));
    if (!r) return env::Fail(c, r.error());
    env::Ok(c, ToJson(*r));
  });
  g.PUT("/reports/:id", [svc](http::Context& c) {
    // Comes before the body is decoded: a caller who may not change the report gets that error
    // even when the JSON is malformed.
    auto r = svc->ChangeableReport(c, c.Param("id"));
    if (!r) return env::Fail(c, r.error());
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = UpdateReportRequestFromJson(*body);
    if (!req) return env::Fail(c, req.error());
    auto updated = svc->UpdateReport(c, r->ID, *req);
    if (!updated) return env::Fail(c, updated.error());
    env::Ok(c, ToJson(*updated));
  });
  g.DELETE("/reports/:id", [svc](http::Context& c) {
    auto r = svc->ChangeableReport(c, c.Param("id"));
    if (!r) return env::Fail(c, r.error());
    if (auto st = svc->DeleteReport(c, r->ID); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.POST("/reports/:id/run", [svc](http::Context& c) {
     auto r = svc->ReadableReport(c, c.Param("id"));
     if (!r) return env::Fail(c, r.error());
     const Json body = optionalBody(c);
     auto it = body.find("dispatch");
     // Only a JSON true delivers; "true" as a string or 1 does not.
     const bool deliver = it != body.end() && it->is_boolean() && it->get<bool>();
     // The identity the data is read under comes from RunAs and may differ from the caller, while
     // the dispatch below is made in the caller's name.
     auto run = svc->GenerateSnapshot(c, r->ID, Service::RunAs(*r, caller(c)));
     if (!run) return env::Fail(c, run.error());
     if (!deliver) return env::Ok(c, Json{{"run", ToJson(*run)}});
     auto sent = svc->Dispatch(c, run->ID, decodeList(r->Channels), decodeList(r->Recipients), caller(c));
     if (!sent) return env::Fail(c, sent.error());
     env::Ok(c, Json{{"run", ToJson(*run)}, {"dispatch", items(*sent)}});
   }).Blocking();
  g.POST("/reports/:id/dispatch", [svc](http::Context& c) {
     const Json body = optionalBody(c);
     auto r = svc->ReadableReport(c, c.Param("id"));
     if (!r) return env::Fail(c, r.error());
     std::string run_id;
     // Trimmed, so a run_id of blanks counts as absent and selects the newest run.
     if (auto it = body.find("run_id"); it != body.end() && it->is_string())
       run_id = std::string(text::TrimSpace(it->get<std::string>()));
     if (!run_id.empty()) {
       auto run = svc->GetRun(c, run_id);
       // Errors other than not-found are passed on as they are. A missing run and one the caller
       // may not see share the answer below, so the reply doesn't reveal that a hidden run exists.
       if (!run && !ierr::HasCode(run.error(), "NOT_FOUND")) return env::Fail(c, run.error());
       if (!run || !svc->RunVisible(c, *r, *run))
         return env::Fail(c, ierr::New(ierr::ErrNotFound, "报表运行记录不存在: " + run_id));
     } else {
       // ListRuns sorts newest first, so a limit of 1 gives the latest run. The filter goes into
       // the query, which makes it the latest this caller may see and not the latest of all.
       auto newest = svc->ListRuns(c, r->ID, 1, svc->RunFilter(c, *r));
       if (!newest) return env::Fail(c, newest.error());
       if (newest->empty())
         return env::Fail(c, ierr::New(ierr::ErrNotFound, "该报表尚无运行记录，请先 POST /reports/:id/run 生成"));
       run_id = newest->front().ID;
     }
     // Channels and recipients fall back separately: a body with only recipients still uses the
     // report's own channels.
     auto channels = optionalTexts(body, "channels");
     if (channels.empty()) channels = decodeList(r->Channels);
     auto recipients = optionalTexts(body, "recipients");
     if (recipients.empty()) recipients = decodeList(r->Recipients);
     auto sent = svc->Dispatch(c, run_id, channels, recipients, caller(c));
     if (!sent) return env::Fail(c, sent.error());
     env::Ok(c, Json{{"run_id", run_id}, {"dispatch", items(*sent)}});
   }).Blocking();
  g.GET("/reports/:id/runs", [svc](http::Context& c) {
    auto r = svc->ReadableReport(c, c.Param("id"));
    if (!r) return env::Fail(c, r.error());
    // The limit is passed on unchecked because ListRuns bounds it.
    auto list = svc->ListRuns(c, r->ID, env::QueryInt(c, "limit"), svc->RunFilter(c, *r));
    if (!list) return env::Fail(c, list.error());
    // total is the number of runs returned, not stored: 50 runs read with a limit of 20 give 20.
    env::Ok(c, Json{{"runs", runs(*list)}, {"total", list->size()}});
  });
  g.GET("/report-runs/:id/snapshot", [svc](http::Context& c) {
    const std::string id = c.Param("id");
    auto run = svc->GetRun(c, id);
    if (!run) return env::Fail(c, run.error());
    // The path names only a run, so access is decided through the report it belongs to, and then
    // for the run itself.
    auto r = svc->ReadableReport(c, run->ReportID);
    if (!r) return env::Fail(c, r.error());
    if (!svc->RunVisible(c, *r, *run)) return env::Fail(c, ierr::New(ierr::ErrNotFound, "报表运行记录不存在: " + id));
    env::Ok(c, Json{{"run", ToJson(*run)}, {"snapshot", ToJson(ParseSnapshot(&*run))}});
  });
}

}  // namespace vantri::caldrin::report
