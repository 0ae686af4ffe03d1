// The seven "/stream/rules" routes.
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/stream/stream.h"

namespace vantri::caldrin::stream {
namespace {

// The body with exact numbers, or the envelope's 400.
Result<Json> exactBody(const http::Context& c) {
  // Runs first so that a body the envelope refuses gets the envelope's own error. The body is then
  // parsed a second time, from its text, to keep the digits of large numbers for action_config.
  VT_CHECK(envelope::DecodeBody(c));
  return json::ParseExact(c.Body());
}

// Needs a ToJson overload for T; for rules that is the one that masks secrets. total counts the
// items in this answer, not the rows in the table: 100 deliveries returned out of 250 give 100.
template <class T>
Json list(const std::vector<T>& items, const char* key) {
  Json arr = Json::array();
  for (const auto& i : items) arr.push_back(ToJson(i));
  return Json{{key, std::move(arr)}, {"total", items.size()}};
}

// Missing, null and non-string members all read as "". The payload of a test event must therefore
// be a string holding JSON text: {"payload":"{\"a\":1}"} arrives, {"payload":{"a":1}} reads as
// empty.
std::string bodyText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return std::string(text::TrimSpace(it->get<std::string>()));
}

}  // namespace

void RegisterRoutes(http::RouterGroup& parent, std::shared_ptr<Service> svc) {
  // The group adds no path of its own; it gives these routes a body limit without setting one on
  // the parent.
  auto& g = parent.Group("");
  g.SetBodyLimit(envelope::kBodyLimit);
  // Accepts any Result whose value has a ToJson overload, so rules and test results share it.
  auto answer = [](http::Context& c, const auto& res) {
    if (res) return envelope::Ok(c, ToJson(*res));
    envelope::Fail(c, res.error());
  };

  g.GET("/stream/rules", [svc](http::Context& c) {
    auto rules = svc->ListRules(c);
    if (!rules) return envelope::Fail(c, rules.error());
    envelope::Ok(c, list(*rules, "rules"));
  });
  // Handlers hold svc by value, so the service lives at least as long as the routes. The body's
  // form is checked before the service sees the request.
  g.POST("/stream/rules", [svc, answer](http::Context& c) {
    auto body = exactBody(c);
    if (!body) return envelope::Fail(c, body.error());
    auto req = CreateRuleRequestFromJson(*body);
    if (!req) return envelope::Fail(c, req.error());
    answer(c, svc->CreateRule(c, *req, envelope::ActingUser(c, "")));
  });
  g.GET("/stream/rules/:id", [svc, answer](http::Context& c) { answer(c, svc->GetRule(c, c.Param("id"))); });
  g.PUT("/stream/rules/:id", [svc, answer](http::Context& c) {
    auto body = exactBody(c);
    if (!body) return envelope::Fail(c, body.error());
    auto req = UpdateRuleRequestFromJson(*body);
    if (!req) return envelope::Fail(c, req.error());
    answer(c, svc->UpdateRule(c, c.Param("id"), *req));
  });
  g.DELETE("/stream/rules/:id", [svc](http::Context& c) {
    // The deleted row is gone, so a fixed object is answered instead of the rule.
    if (auto st = svc->DeleteRule(c, c.Param("id")); !st) return envelope::Fail(c, st.error());
    envelope::Ok(c, Json{{"deleted", true}});
  });
  // A real firing: webhooks are called and write-backs executed.
  g.POST("/stream/rules/:id/test", [svc, answer](http::Context& c) {
    auto body = exactBody(c);
    if (!body) return envelope::Fail(c, body.error());
    // OccurredAt isn't taken from the body; TestRule fills it in, and also the ID when none was
    // sent.
    cdc::Event e{.ID = bodyText(*body, "event_id"),
                 .WatcherID = bodyText(*body, "watcher_id"),
                 .WatcherName = bodyText(*body, "watcher_name"),
                 .DatasourceID = bodyText(*body, "datasource_id"),
                 .TableName = bodyText(*body, "table_name"),
                 .ChangeType = bodyText(*body, "change_type"),
                 .PKValue = bodyText(*body, "pk_value"),
                 .Payload = bodyText(*body, "payload")};
    answer(c, svc->TestRule(c, c.Param("id"), std::move(e)));
  }).Blocking();
  g.GET("/stream/rules/:id/deliveries", [svc](http::Context& c) {
    // The limit is passed on unchecked because ListDeliveries bounds it.
    auto rows = svc->ListDeliveries(c, c.Param("id"), envelope::QueryInt(c, "limit"));
    if (!rows) return envelope::Fail(c, rows.error());
    envelope::Ok(c, list(*rows, "deliveries"));
  });
}

}  // namespace vantri::caldrin::stream
