/*
 * Turns HTTP requests into calls on the workflow service and its results into envelope answers.
 * RegisterRoutes binds paths to member functions; a bound function reads its path, query or body,
 * calls the service, and returns as soon as one answer has been written. Run, Create and Update
 * pass their body through bodyObject and then Fields, either of which can answer 400 before the
 * service is reached. Webhook takes a more lenient way: a body it cannot use sends it to the query
 * string. Request state stays in locals, so requests share just the service and the callbacks.
 */
#include "products/ostrel/workflow/handler.h"

#include <optional>
#include <string>

#include "platform/http/context.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"

namespace vantri::ostrel::workflow {
namespace {

// The pointer form of any_cast gives null instead of throwing when the stored type differs. The id
// therefore counts only when it was set as exactly std::string; a string literal stored under the
// key would also end up as "anonymous".
std::string currentUser(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  if (v) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "anonymous";
}

// The body's first JSON value with exact numbers, as an object; none after
// answering 400.
std::optional<Json> bodyObject(http::Context& c) {
  auto j = json::ParseExact(c.Body());
  if (!j) {
    envelope::InvalidRequest(c, "请求体不合法: " + ErrorText(j.error()));
    return std::nullopt;
  }
  if (!j->is_object()) {
    envelope::InvalidRequest(c, "请求体不合法: body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*j);
}

// Reads of a decoded body by the request record's types; the first wrong
// type is kept.
class Fields {
 public:
  explicit Fields(const Json& j) : j_(j) {}
  // A wrong type gives the same empty text as an absent key, so the result means nothing until
  // Refused has been asked. This lets a handler read all its fields first and answer once.
  std::string Text(const char* key) {
    const Json* v = find(key);
    if (!v) return "";
    if (!v->is_string()) return wrong(key, "a string"), "";
    return v->get<std::string>();
  }
  // Absent, null and wrongly typed values all come back as JSON null, while a present {} stays an
  // empty object.
  Json Object(const char* key) {
    const Json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_object()) return wrong(key, "a JSON object"), nullptr;
    return *v;
  }
  // Answers 400 when a field had the wrong type.
  bool Refused(http::Context& c) const {
    if (error_.empty()) return false;
    envelope::InvalidRequest(c, "请求体不合法: " + error_);
    return true;
  }

 private:
  // An explicit null counts as absent, so {"params":null} is read like {} and raises no type
  // error.
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  void wrong(const char* key, const char* what) {
    if (error_.empty()) error_ = std::string("field '") + key + "' must be " + what;
  }
  // Borrowed, not copied: the body must outlive this reader, which is why handlers keep it in a
  // local declared before the Fields.
  const Json& j_;
  std::string error_;
};

// A paging query value: absent gives the default, anything but a decimal
// integer 0.
int64_t pagingValue(const http::Context& c, const char* key, int64_t absent) {
  // Presence is tested apart from the value, so "?page=" gives 0 and not the default.
  if (!c.HasQuery(key)) return absent;
  return text::ParseInt(c.Query(key)).value_or(0);
}

Json definitions(const std::vector<model::WorkflowDefinition>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(model::ToJson(r));
  return out;
}

// The webhook's trigger data from the query: each key with its first value.
Json queryData(const std::string& raw) {
  Json out = Json::object();
  for (const auto& pair : text::Split(raw, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped & or = stays part of its key or value. Only
    // the first = divides: "a=b=c" gives key "a" and value "b=c".
    std::string key = http::QueryUnescape(pair.substr(0, eq));
    // Compared after unescaping, so two spellings of one key count as duplicates and the earlier
    // one stays.
    if (out.contains(key)) continue;
    // A key without = gets the empty text; the npos test also keeps eq + 1 from wrapping round to
    // 0.
    out[key] = eq == std::string::npos ? std::string() : http::QueryUnescape(pair.substr(eq + 1));
  }
  return out;
}

}  // namespace

Viewer Handler::viewer(const http::Context& c) const {
  // Without an admin check nobody is an administrator; the test also avoids calling an empty
  // std::function, which would throw.
  return Viewer{.user_id = currentUser(c), .admin = is_admin_ && is_admin_(c)};
}

void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, http::RouterGroup& open,
                             http::Handler model_gate) const {
  auto& g = authed.Group("/workflows");
  auto& a = admin.Group("/workflows");
  // With a gate, runs get a group of their own under the same prefix, so the gate does not touch
  // the other routes. Without one, m is simply g.
  auto& m = model_gate ? authed.Group("/workflows", {std::move(model_gate)}) : g;
  g.SetBodyLimit(kMaxWorkflowBody);
  a.SetBodyLimit(kMaxWorkflowBody);
  // The gated group is separate from g, so it needs its own limit.
  m.SetBodyLimit(kMaxWorkflowBody);
  // The bound functions hold this handler's address, so it must stay alive and in place for as
  // long as the routes can be served.
  auto bind = [this](void (Handler::*fn)(http::Context&) const) {
    return [this, fn](http::Context& c) { (this->*fn)(c); };
  };
  g.GET("", bind(&Handler::List));
  g.GET("/node-types", bind(&Handler::NodeTypes));
  g.GET("/:id", bind(&Handler::Get));
  g.GET("/:id/executions", bind(&Handler::ListExecutions));
  g.GET("/executions/:eid", bind(&Handler::GetExecution));
  m.POST("/:id/run", bind(&Handler::Run)).Blocking();
  g.POST("/executions/:eid/cancel", bind(&Handler::Cancel));
  a.POST("", bind(&Handler::Create));
  a.PUT("/:id", bind(&Handler::Update));
  a.DELETE("/:id", bind(&Handler::Delete));
  a.POST("/:id/publish", bind(&Handler::Publish));
  a.POST("/:id/unpublish", bind(&Handler::Unpublish));
  // A subgroup with an empty prefix carries the body limit, leaving the caller's open group as it
  // was.
  auto& w = open.Group("");
  w.SetBodyLimit(kMaxWorkflowBody);
  w.POST("/webhooks/:name", bind(&Handler::Webhook)).Blocking();
}

void Handler::List(http::Context& c) const {
  // Page and size go to the service as read and are echoed unchanged: "?page=abc&page_size=500"
  // answers page 0 and page_size 500.
  const int64_t page = pagingValue(c, "page", 1);
  const int64_t size = pagingValue(c, "page_size", 20);
  auto res = svc_->List(c, page, size, viewer(c));
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, Json{{"items", definitions(res->Items)}, {"total", res->Total}, {"page", page}, {"page_size", size}});
}

void Handler::NodeTypes(http::Context& c) const { envelope::Ok(c, NodeTypesJson(svc_->NodeTypes())); }

void Handler::Get(http::Context& c) const {
  auto res = svc_->Get(c, c.Param("id"), viewer(c));
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, model::ToJson(*res));
}

void Handler::ListExecutions(http::Context& c) const {
  const int64_t page = pagingValue(c, "page", 1);
  const int64_t size = pagingValue(c, "page_size", 20);
  auto res = svc_->ListExecutions(c, c.Param("id"), page, size, viewer(c));
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, Json{{"items", model::ToJson(res->Items)}, {"total", res->Total}, {"page", page}, {"page_size", size}});
}

void Handler::GetExecution(http::Context& c) const {
  auto res = svc_->GetExecution(c, c.Param("eid"), viewer(c));
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, ToJson(*res));
}

void Handler::Run(http::Context& c) const {
  auto body = bodyObject(c);
  if (!body) return;
  Fields f(*body);
  Json params = f.Object("params");
  if (f.Refused(c)) return;
  // Without a call context callback the run acts under the request's own context.
  const ctx::Context call = call_context_ ? call_context_(c) : c.Ctx();
  auto res = svc_->Run(call, c.Param("id"), viewer(c), params);
  if (!res) return envelope::Fail(c, res.error());
  envelope::OkWritten(c, ToJsonText(*res));
}

void Handler::Cancel(http::Context& c) const {
  const std::string eid = c.Param("eid");
  if (auto st = svc_->CancelExecution(c, eid, viewer(c)); !st) return envelope::Fail(c, st.error());
  envelope::Ok(c, Json{{"execution_id", eid}}, "cancelled");
}

void Handler::Create(http::Context& c) const {
  auto body = bodyObject(c);
  if (!body) return;
  Fields f(*body);
  // Braced initializers are evaluated left to right, so when several fields have a wrong type the
  // error names the first in this order: a bad name is reported before a bad definition.
  CreateWorkflowRequest req{.Name = f.Text("name"),
                            .Description = f.Text("description"),
                            .Definition = f.Object("definition"),
                            .TriggerConfig = f.Object("trigger_config"),
                            .GlobalVars = f.Object("global_vars")};
  if (f.Refused(c)) return;
  auto res = svc_->Create(c, currentUser(c), req);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Created(c, model::ToJson(*res));
}

void Handler::Update(http::Context& c) const {
  auto body = bodyObject(c);
  if (!body) return;
  Fields f(*body);
  // The name is not read here, so a "name" in the body is ignored whatever its type. An absent
  // description reaches the service as the empty text.
  UpdateWorkflowRequest req{.Description = f.Text("description"),
                            .Definition = f.Object("definition"),
                            .TriggerConfig = f.Object("trigger_config"),
                            .GlobalVars = f.Object("global_vars")};
  if (f.Refused(c)) return;
  auto res = svc_->Update(c, c.Param("id"), currentUser(c), req);
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, model::ToJson(*res));
}

void Handler::Delete(http::Context& c) const {
  const std::string id = c.Param("id");
  if (auto st = svc_->Delete(c, id); !st) return envelope::Fail(c, st.error());
  envelope::Ok(c, Json{{"id", id}}, "deleted");
}

void Handler::Publish(http::Context& c) const {
  const std::string id = c.Param("id");
  if (auto st = svc_->Publish(c, id); !st) return envelope::Fail(c, st.error());
  // The workflow is read again so that the answer shows its state after the change. If this read
  // fails, the error is answered although the publish has already succeeded.
  auto res = svc_->Get(c, id, viewer(c));
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, model::ToJson(*res));
}

void Handler::Unpublish(http::Context& c) const {
  const std::string id = c.Param("id");
  if (auto st = svc_->Unpublish(c, id); !st) return envelope::Fail(c, st.error());
  auto res = svc_->Get(c, id, viewer(c));
  if (!res) return envelope::Fail(c, res.error());
  envelope::Ok(c, model::ToJson(*res));
}

void Handler::Webhook(http::Context& c) const {
  // Starts as JSON null and stays so when the body is a literal null: that counts as a body
  // without data, and the query is not consulted.
  Json data;
  auto j = json::ParseExact(c.Body());
  if (j && j->is_object()) {
    data = std::move(*j);
  } else if (!(j && j->is_null())) {
    // Reached for a body that does not parse and for JSON that is neither object nor null, such as
    // [1,2].
    data = queryData(c.RawQuery());
  }
  auto res = svc_->RunWebhook(c, c.Param("name"), c.Header("X-Webhook-Secret"), data);
  if (!res) return envelope::Fail(c, res.error());
  envelope::OkWritten(c, ToJsonText(*res));
}

}  // namespace vantri::ostrel::workflow
