// The audit routes: list, summary, export and archive of the program's
// audit trail, for administrators.
#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/domain/audit.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/model/audit.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/oversight/internal.h"

namespace vantri::caldrin::oversight {

namespace {

// Smaller default page than the policy list has; the upper bound is the same.
constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 1000;

// An unset bound stays empty and is handed to the audit service that way, so either end can be
// left open independently.
struct TimeRange {
  std::optional<Time> start, end;
};

// start_time and end_time: RFC 3339 with a zone when given; the start is
// read first.
Result<TimeRange> parseAuditTimeRange(const http::Context& c) {
  TimeRange r;
  // An empty parameter counts as absent, so "start_time=" is accepted and leaves the bound open.
  // Only text that is present and does not parse is refused, with the message for that key.
  auto read = [&](const char* key, std::optional<Time>& out, const char* message) -> Status {
    const std::string v = c.Query(key);
    if (v.empty()) return {};
    auto t = text::ParseRFC3339(v);
    if (!t) return Fail(ierr::NewInvalidRequestError(message));
    out = *t;
    return {};
  };
  VT_CHECK(read("start_time", r.start, "start_time 格式非法，应为 RFC3339（如 2026-06-01T00:00:00Z）"));
  VT_CHECK(read("end_time", r.end, "end_time 格式非法，应为 RFC3339（如 2026-06-11T23:59:59Z）"));
  return r;
}

// event_type split at ",", trimmed, empty pieces dropped.
std::vector<std::string> eventTypes(const http::Context& c) {
  std::vector<std::string> out;
  for (const auto& piece : text::Split(c.Query("event_type"), ",")) {
    std::string t(text::TrimSpace(piece));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Holds one id at most: unlike event_type, the text is not split at commas. An absent or empty
// user_id gives an empty list, not a list with an empty id.
std::vector<std::string> userIDs(const http::Context& c) {
  std::string u = c.Query("user_id");
  if (u.empty()) return {};
  return {std::move(u)};
}

// Local time as 20260601T153000.
std::string exportStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// A decimal integer of at most 9 digits with an optional leading '+';
// none otherwise.
std::optional<int> retentionDays(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 9) return std::nullopt;
  int n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

Error badRetention() { return ierr::NewInvalidRequestError("retention_days 须为非负整数"); }

// The days to keep: the query value when given and not empty, else the
// body's; absent means 0, anything present that is no non-negative decimal
// integer is refused.
Result<int> archiveRetention(const http::Context& c) {
  if (const std::string v = c.Query("retention_days"); !v.empty()) {
    auto n = retentionDays(v);
    if (!n) return Fail(badRetention());
    return *n;
  }
  // Checked before decoding, so a request without a body means 0 instead of failing as malformed
  // JSON.
  if (c.Body().empty()) return 0;
  VT_TRY(Json body, envelope::DecodeBody(c));
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: the body must be an object"));
  auto it = body.find("retention_days");
  if (it == body.end() || it->is_null()) return 0;
  // The type test comes first, so the number is read only from an integer. The upper bound matches
  // the nine digits retentionDays accepts, which makes the query and the body take the same range
  // and the cast to int lossless.
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 999999999) return Fail(badRetention());
  return static_cast<int>(it->get<int64_t>());
}

// Built with its own code and status, so a program running without an audit service answers 503 on
// these routes.
Error noAudit() {
  return std::make_shared<const ierr::QuendelError>("审计服务未配置", "SERVICE_UNAVAILABLE", 503);
}

}  // namespace

// Used by the policy list as well. With a fallback of 50 and a most of 1000, limit=5000 and
// offset=-3 give {1000, 0}.
std::pair<int, int> listPage(const http::Context& c, int fallback, int most) {
  // Both values stay 64 bits wide until they are bounded, so a huge number is cut down to the
  // bound instead of wrapping in the casts at the end.
  int64_t limit = envelope::QueryInt(c, "limit");
  int64_t offset = envelope::QueryInt(c, "offset");
  if (limit <= 0) limit = fallback;
  if (limit > most) limit = most;
  offset = std::clamp<int64_t>(offset, 0, std::numeric_limits<int>::max());
  return {static_cast<int>(limit), static_cast<int>(offset)};
}

void registerAuditRoutes(http::RouterGroup& g, std::shared_ptr<const Deps> deps) {
  // Every audit route needs the audit service.
  auto guarded = [deps](void (*handle)(const Deps&, http::Context&)) {
    // `handle` is a plain function pointer, so the handlers below must be lambdas without captures
    // and get the dependencies as an argument. The captured shared pointer keeps that argument
    // valid during the call.
    return [deps, handle](http::Context& c) {
      if (!deps->audit) return envelope::Fail(c, noAudit());
      handle(*deps, c);
    };
  };

  g.GET("/audit/events", guarded([](const Deps& d, http::Context& c) {
    auto [limit, offset] = listPage(c, kDefaultListLimit, kMaxListLimit);
    auto range = parseAuditTimeRange(c);
    if (!range) return envelope::Fail(c, range.error());
    auto logs = d.audit->GetAuditLogs(c, userIDs(c), eventTypes(c), range->start, range->end, limit, offset);
    if (!logs) return envelope::Fail(c, logs.error());
    Json list = Json::array();
    for (const auto& l : *logs) list.push_back(domain::ToJson(l));
    envelope::Ok(c, Json{{"logs", std::move(list)}});
  }));

  g.GET("/audit/events/summary", guarded([](const Deps& d, http::Context& c) {
    auto range = parseAuditTimeRange(c);
    if (!range) return envelope::Fail(c, range.error());
    auto summary = d.audit->Summary(c, range->start, range->end);
    if (!summary) return envelope::Fail(c, summary.error());
    envelope::Ok(c, audit::ToJson(*summary));
  }));

  // The file goes out in pieces as the rows are read; a failure before the
  // first piece is answered as usual, one after it cuts the answer off.
  g.GET("/audit/events/export", guarded([](const Deps& d, http::Context& c) {
     // Only an absent format means JSON; "format=" gives an empty text, which is refused below.
     // Lower-casing lets "CSV" through.
     const std::string format = c.HasQuery("format") ? text::ToLower(c.Query("format")) : "json";
     auto range = parseAuditTimeRange(c);
     if (!range) return envelope::Fail(c, range.error());
     domain::AuditExportFilter filter;
     filter.StartTime = range->start;
     filter.EndTime = range->end;
     filter.UserIDs = userIDs(c);
     filter.EventTypes = eventTypes(c);
     filter.Action = c.Query("action");
     filter.ResourceType = c.Query("resource_type");
     filter.Result = c.Query("result");
     // Taken once, before any row is read, so the file name carries the time the export began.
     const std::string stamp = exportStamp();
     if (format != "csv" && format != "json")
       return envelope::Fail(c, ierr::NewInvalidRequestError("format 仅支持 csv 或 json"));
     const bool csv = format == "csv";
     bool started = false;
     // Captures locals by reference, so the writer may only be used while this handler is running.
     audit::ChunkWriter out = [&](std::string_view chunk) -> Status {
       if (!started) {
         // Set before the write, so a first piece that fails to go out already counts as started
         // and is not followed by a second answer.
         started = true;
         c.SetStatus(200);
         c.SetHeader("Content-Type", csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
         c.SetHeader("Content-Disposition",
                     "attachment; filename=\"audit_export_" + stamp + (csv ? ".csv" : ".json") + "\"");
       }
       return c.Write(chunk);
     };
     Status st = csv ? d.audit->WriteCSV(c, filter, out) : d.audit->WriteJSON(c, filter, out);
     if (st) return;
     if (!started) return envelope::Fail(c, st.error());
     // Status 200 has gone out by now and cannot be taken back; breaking off the stream is what
     // tells the client the file is incomplete.
     c.AbortStream();
   })).Blocking();

  g.POST("/audit/archive", guarded([](const Deps& d, http::Context& c) {
     // With no value given, 0 is passed on to the service as it is.
     auto days = archiveRetention(c);
     if (!days) return envelope::Fail(c, days.error());
     auto result = d.audit->Archive(c, *days);
     if (!result) return envelope::Fail(c, result.error());
     envelope::Ok(c, audit::ToJson(*result));
   })).Blocking();

  g.GET("/audit/archive/status", guarded([](const Deps& d, http::Context& c) {
    auto archives = d.audit->ArchiveStatus(c);
    if (!archives) return envelope::Fail(c, archives.error());
    envelope::Ok(c, Json{{"archives", model::ToJson(*archives)}});
  }));
}

}  // namespace vantri::caldrin::oversight
