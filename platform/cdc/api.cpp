/*
 * Serves CDC watchers and events over HTTP: each handler reads the request, calls the Detector and
 * answers in JSON. A success is status 200 with code 0 and the result under "data"; a failure goes
 * through errorResponse, which takes status and code from the error if it has them. Create and
 * update share one parser that records which keys were sent, so an update leaves the other fields
 * alone. The routes keep a reference to the Detector, which must outlive the router.
 */
#include <charconv>
#include <limits>

#include "platform/cdc/cdc.h"
#include "platform/cdc/internal.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/text/text.h"

namespace vantri::cdc {

namespace {

void ok(http::Context& c, Json data) { c.JSON(200, Json{{"code", 0}, {"data", std::move(data)}}); }

Error parseError(std::string_view message) {
  return detail::InvalidError("请求体解析失败: " + std::string(message));
}

// The keys of a watcherInput body that are present (null counts as absent).
struct watcherInput {
  std::optional<std::string> name, datasource_id, table_name, watermark_col, pk_col;
  std::optional<int64_t> interval_seconds;
  std::optional<bool> enabled;
};

// Stops at the first key of a wrong type and converts nothing, so "5" is no interval. Unknown keys
// are ignored.
Result<watcherInput> parseWatcherInput(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parseError(parsed.error()->Error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(parseError("body must be a JSON object"));
  watcherInput in;
  auto text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    // Absent and null both leave the field empty, so neither can clear a stored value; an empty
    // string can.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(parseError(std::string(key) + ": expected a string"));
    out = it->get<std::string>();
    return {};
  };
  VT_CHECK(text("name", in.name));
  VT_CHECK(text("datasource_id", in.datasource_id));
  VT_CHECK(text("table_name", in.table_name));
  VT_CHECK(text("watermark_col", in.watermark_col));
  VT_CHECK(text("pk_col", in.pk_col));
  if (auto it = j.find("interval_seconds"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      // A number above INT64_MAX would turn negative as int64_t, so it is held at the maximum:
      // 9223372036854775808 becomes 9223372036854775807. A number written with a fraction, even
      // 5.0, is not an integer to the parser and is refused.
      in.interval_seconds = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                                ? INT64_MAX
                                : it->get<int64_t>();
    } else {
      return Fail(parseError("interval_seconds: expected an integer"));
    }
  }
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(parseError("enabled: expected a boolean"));
    in.enabled = it->get<bool>();
  }
  return in;
}

void apply(const watcherInput& in, CDCWatcher& w) {
  if (in.name) w.Name = *in.name;
  if (in.datasource_id) w.DatasourceID = *in.datasource_id;
  if (in.table_name) w.Table = *in.table_name;
  if (in.watermark_col) w.WatermarkCol = *in.watermark_col;
  if (in.pk_col) w.PKCol = *in.pk_col;
  if (in.interval_seconds) w.IntervalSeconds = *in.interval_seconds;
  if (in.enabled) w.Enabled = *in.enabled;
}

Json watchersJson(const std::vector<CDCWatcher>& ws) {
  Json out = Json::array();
  for (const auto& w : ws) out.push_back(ToJson(w));
  return out;
}

std::string secondsText(Time t) { return text::FormatRFC3339Fixed(t, 0); }

}  // namespace

void errorResponse(http::Context& c, const Error& err) {
  // An error that carries its own status and code is answered with them. Everything else becomes a
  // 500 with the error's text, or an empty text if there is no error.
  if (auto q = ierr::AsQuendel(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

// Gives stored text back as JSON where it parses, so {"count":2} arrives as an object and not as a
// quoted string. Blank text becomes null, and text that is not JSON stays a string.
Json eventPayloadJSON(std::string_view payload) {
  auto t = text::TrimSpace(payload);
  if (t.empty()) return nullptr;
  if (auto j = json::Parse(t)) return std::move(*j);
  return std::string(t);
}

Json newEventResponse(const CDCEvent& e) {
  Json delivered = nullptr;
  // A zero time counts as not delivered, so clients see null and not a date in year one or 1970.
  if (e.DeliveredAt && !text::IsZero(*e.DeliveredAt)) delivered = secondsText(*e.DeliveredAt);
  return Json{{"id", e.ID},
              {"watcher_id", e.WatcherID},
              {"change_type", e.ChangeType},
              {"pk_value", e.PKValue},
              {"payload", eventPayloadJSON(e.Payload)},
              {"occurred_at", secondsText(e.OccurredAt)},
              {"delivered_at", delivered},
              {"created_at", text::IsZero(e.CreatedAt) ? std::string() : secondsText(e.CreatedAt)}};
}

void Detector::handleListWatchers(http::Context& c) {
  auto ws = ListWatchers(c);
  if (!ws) return errorResponse(c, ws.error());
  ok(c, watchersJson(*ws));
}

void Detector::handleCreateWatcher(http::Context& c) {
  auto in = parseWatcherInput(c.Body());
  if (!in) return errorResponse(c, in.error());
  CDCWatcher w;
  // Key column and interval start blank, meaning not given; a body without them ends up with "id"
  // and 30 seconds. Enabled has no blank value, so its default is set here, before the body is
  // applied.
  w.PKCol.clear();
  w.IntervalSeconds = 0;
  w.Enabled = true;
  apply(*in, w);
  if (auto st = CreateWatcher(c, w); !st) return errorResponse(c, st.error());
  ok(c, ToJson(w));
}

void Detector::handleUpdateWatcher(http::Context& c) {
  // The lookup comes before the parsing, so an unknown id is reported as not found even if the
  // body is malformed.
  auto w = GetWatcher(c, c.Param("id"));
  if (!w) return errorResponse(c, w.error());
  auto in = parseWatcherInput(c.Body());
  if (!in) return errorResponse(c, in.error());
  // The input is applied to the row that updateWatcher hands over, not to the copy read above. The
  // answer is built from *w after the call.
  if (auto st = updateWatcher(c, w->ID, [&in](CDCWatcher& row) { apply(*in, row); }, *w); !st)
    return errorResponse(c, st.error());
  ok(c, ToJson(*w));
}

void Detector::handleDeleteWatcher(http::Context& c) {
  std::string id = c.Param("id");
  if (auto st = DeleteWatcher(c, id); !st) return errorResponse(c, st.error());
  ok(c, Json{{"deleted", true}, {"id", id}});
}

void Detector::handlePollWatcher(http::Context& c) {
  std::string id = c.Param("id");
  if (auto st = Poll(c, id); !st) return errorResponse(c, st.error());
  ok(c, Json{{"polled", true}, {"watcher_id", id}});
}

void Detector::handleListEvents(http::Context& c) {
  std::string watcher_id(text::TrimUnicodeSpace(c.Query("watcher_id")));
  int limit = 100;
  if (c.HasQuery("limit")) {
    auto v = text::ParseInt(c.Query("limit"));
    // A limit that is no number or does not fit an int becomes 0, for which ListEvents returns its
    // usual 100. Without the range check the cast would turn 4294967297 into 1.
    limit = v && *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max() ? static_cast<int>(*v)
                                                                                               : 0;
  }
  auto evs = ListEvents(c, watcher_id, limit);
  if (!evs) return errorResponse(c, evs.error());
  Json out = Json::array();
  for (const auto& e : *evs) out.push_back(newEventResponse(e));
  ok(c, std::move(out));
}

// Signed-in users may only list the watchers. Changing or polling them, and reading events with
// their payloads, goes through the admin group.
void RegisterRoutes(http::RouterGroup& signed_in, http::RouterGroup& admin, Detector& d) {
  signed_in.GET("/cdc/watchers", [&d](http::Context& c) { d.handleListWatchers(c); });
  admin.POST("/cdc/watchers", [&d](http::Context& c) { d.handleCreateWatcher(c); });
  admin.PUT("/cdc/watchers/:id", [&d](http::Context& c) { d.handleUpdateWatcher(c); });
  admin.DELETE("/cdc/watchers/:id", [&d](http::Context& c) { d.handleDeleteWatcher(c); });
  admin.POST("/cdc/watchers/:id/poll", [&d](http::Context& c) { d.handlePollWatcher(c); });
  admin.GET("/cdc/events", [&d](http::Context& c) { d.handleListEvents(c); });
}

}  // namespace vantri::cdc
