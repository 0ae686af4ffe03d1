/*
 * Serves the gateway over HTTP: chat, streaming, usage and provider state for users, with a
 * separate group of routes for administration. A chat or stream body is decoded and checked, then
 * the caller's identity is laid over it, and only then is the Gateway asked, so that budgets and
 * records are charged to the right user. Plain replies share one JSON envelope. A stream leaves
 * that envelope once it has started and reports everything further, errors included, as
 * server-sent events.
 */
#include "platform/llm/handlers.h"

#include <charconv>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::llm {

namespace detail {

// Puts the HTTP status into code as well, where WriteOk has 0, so a client can tell the two apart
// from the body alone. The trace id is made for this reply.
void WriteError(http::Context& c, int status, std::string_view error_code, std::string_view message) {
  Json j = Json::object();
  j["code"] = status;
  j["message"] = std::string(message);
  j["error_code"] = std::string(error_code);
  j["trace_id"] = util::NewUUID();
  c.JSON(status, j);
}

// Merges members into the top level of the reply. They are copied after code is set, so a member
// named "code" would replace the 0. A trace_id given by the caller is kept, as Chat needs, and one
// is made only when it is missing.
void WriteOk(http::Context& c, int status, Json members) {
  Json j = Json::object();
  j["code"] = 0;
  for (auto& [k, v] : members.items()) j[k] = std::move(v);
  if (!j.contains("trace_id")) j["trace_id"] = util::NewUUID();
  c.JSON(status, j);
}

// Prefers the bare Detail of a QuendelError, which leaves its other parts out of the reply. Other
// errors give their full text.
std::string DecodeText(const Error& err) {
  if (auto q = As<ierr::QuendelError>(err)) return q->Detail;
  return ErrorText(err);
}

}  // namespace detail

namespace {

Status TypeError(std::string_view key, std::string_view want) {
  return Fail(NewError("field " + std::string(key) + " must be " + std::string(want)));
}

// A missing key and an explicit null both leave out as it was, so the default of the field stands.
// Only a value of another type is an error.
Status ReadString(const Json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, "a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Appends to out.messages and may leave out half filled on an error, so pass a fresh request and
// drop it on failure, as DecodeChat does.
Status FromJson(const Json& j, ChatHTTPRequest& out) {
  if (!j.is_object()) return Fail(NewError("body must be a JSON object"));
  VT_CHECK(ReadString(j, "task_type", out.task_type));
  VT_CHECK(ReadString(j, "model_alias", out.model_alias));
  VT_CHECK(ReadString(j, "user_id", out.user_id));
  VT_CHECK(ReadString(j, "app", out.app));
  auto msgs = j.find("messages");
  if (msgs == j.end() || msgs->is_null()) return Fail(NewError("messages is required"));
  if (!msgs->is_array()) return TypeError("messages", "an array");
  for (const auto& m : *msgs) {
    ChatMessage msg;
    VT_CHECK(llm::FromJson(m, msg));
    out.messages.push_back(std::move(msg));
  }
  // Catches "messages": [], which passes the array check above.
  if (out.messages.empty()) return Fail(NewError("messages must hold at least one message"));
  if (auto opt = j.find("options"); opt != j.end() && !opt->is_null()) {
    if (!opt->is_object()) return TypeError("options", "an object");
    ChatHTTPParams p;
    if (auto t = opt->find("temperature"); t != opt->end() && !t->is_null()) {
      // Accepts whole numbers too, so a temperature of 1 is valid.
      if (!t->is_number()) return TypeError("options.temperature", "a number");
      p.temperature = t->get<double>();
    }
    if (auto m = opt->find("max_tokens"); m != opt->end() && !m->is_null()) {
      // A number written as 100.0 is a float in JSON terms and is refused, although its value is
      // whole.
      if (!m->is_number_integer()) return TypeError("options.max_tokens", "an integer");
      p.max_tokens = m->get<int64_t>();
    }
    // An empty options object still sets options, with the defaults of ChatHTTPParams. Only a
    // missing or null one leaves it unset.
    out.options = p;
  }
  return {};
}

// Reads what was stored in the context, not the request body. The user id is empty when the
// context has none, and the role is matched without regard to case, so "Admin" counts.
std::pair<std::string, bool> callerIdentity(const ctx::Context& c) {
  std::string user_id;
  if (auto s = c.ValueAs<std::string>(ctx::kUserID)) user_id = *s;
  bool admin = false;
  if (auto roles = c.ValueAs<std::vector<std::string>>(ctx::kRoles)) {
    for (const auto& r : *roles) {
      if (text::EqualFold(r, "admin")) admin = true;
    }
  }
  return {user_id, admin};
}

// For ordinary callers the user and application from the body are overwritten, so nobody can
// charge a call to someone else. An administrator may name another user, and gets their own id
// only when the field is empty. Must run before any cost check or gateway call.
void applyCallerIdentity(const ctx::Context& c, ChatHTTPRequest& req) {
  auto [user_id, admin] = callerIdentity(c);
  if (!admin) {
    req.user_id = user_id;
    req.app = "OSTREL";
    return;
  }
  if (req.user_id.empty()) req.user_id = user_id;
}

std::vector<CallRecord> filterCallRecords(const std::vector<CallRecord>& records, const std::string& user_id) {
  std::vector<CallRecord> out;
  for (const auto& r : records) {
    if (r.UserID == user_id) out.push_back(r);
  }
  return out;
}

UsageSummary summarizeCallRecords(const std::vector<CallRecord>& records) { return SummarizeCallRecords(records); }

// Without a logger a default one is made, so the handlers can log with no check.
Handler::Handler(std::shared_ptr<Gateway> gw, std::shared_ptr<repository::LlmGatewayRepository> repo, db::Database db,
                 std::vector<uint8_t> master_key, std::optional<log::Logger> logger)
    : gw_(std::move(gw)),
      logger_(logger ? *logger : log::Logger()),
      repo_(std::move(repo)),
      db_(std::move(db)),
      masterKey_(std::move(master_key)) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Gateway> gw, std::shared_ptr<repository::LlmGatewayRepository> repo,
                                    db::Database db, std::vector<uint8_t> master_key, std::optional<log::Logger> logger) {
  return std::make_shared<Handler>(std::move(gw), std::move(repo), std::move(db), std::move(master_key),
                                   std::move(logger));
}

// The handlers capture this, so the Handler must outlive the router that holds them. The gate
// covers only the two routes that start a model call, while usage and providers stay reachable
// without it. With no gate, both names refer to the same group.
void Handler::RegisterRoutes(http::RouterGroup& authenticated, http::RouterGroup& admin, http::Handler model_gate) {
  auto& g = authenticated.Group("/llm");
  auto& m = model_gate ? authenticated.Group("/llm", {std::move(model_gate)}) : g;
  m.POST("/chat", [this](http::Context& c) { Chat(c); });
  g.GET("/usage", [this](http::Context& c) { Usage(c); });
  g.GET("/providers", [this](http::Context& c) { Providers(c); });
  m.POST("/stream", [this](http::Context& c) { Stream(c); });
  auto& a = admin.Group("/llm");
  a.GET("/routes", [this](http::Context& c) { ListRoutes(c); });
  a.POST("/routes", [this](http::Context& c) { CreateRoute(c); });
  a.PUT("/routes/:id", [this](http::Context& c) { UpdateRoute(c); });
  a.DELETE("/routes/:id", [this](http::Context& c) { DeleteRoute(c); });
  a.POST("/providers", [this](http::Context& c) { CreateProvider(c); });
  a.PUT("/providers/:id", [this](http::Context& c) { UpdateProvider(c); });
}

namespace {

Result<ChatHTTPRequest> DecodeChat(http::Context& c) {
  auto body = c.BodyJson();
  if (!body) return Fail(NewError(detail::DecodeText(body.error())));
  ChatHTTPRequest req;
  if (auto st = FromJson(*body, req); !st) return Fail(st.error());
  return req;
}

void InvalidRequest(http::Context& c, const Error& err) {
  detail::WriteError(c, 400, "LLM_INVALID_REQUEST", "invalid request: " + ErrorText(err));
}

}  // namespace

void Handler::Chat(http::Context& c) {
  auto req = DecodeChat(c);
  if (!req) return InvalidRequest(c, req.error());
  applyCallerIdentity(c, *req);
  std::optional<ChatParams> params;
  // Without options params stays empty, which leaves the choice of settings to the gateway.
  if (req->options) params = ChatParams{.Temperature = req->options->temperature, .MaxTokens = req->options->max_tokens};
  std::string task = req->task_type.empty() ? "default" : req->task_type;
  auto start = std::chrono::steady_clock::now();
  auto res = gw_->chatWithFallback(c, req->messages, params, task, req->user_id, req->app);
  // Spans the whole call, including failed attempts earlier in the chain, because the caller
  // waited for those as well.
  int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!res) {
    std::string text = ErrorText(res.error());
    // A cost refusal is a decision, not an outage, hence 403 and a warning. Other errors, rate
    // limits among them, end as 503.
    if (Is(res.error(), ErrCostLimitExceeded())) {
      logger_.Warn(c, "llm gateway: chat rejected by cost limit", {{"task", task}, {"error", text}});
      return detail::WriteError(c, 403, "COST_LIMIT_EXCEEDED", "调用被拒绝：" + text);
    }
    logger_.Error(c, "llm gateway: chat request failed", {{"task", task}, {"error", text}});
    return detail::WriteError(c, 503, "LLM_PROVIDER_UNAVAILABLE", "LLM 调用失败：" + text);
  }
  Json data = Json::object();
  data["content"] = res->Content;
  data["usage"] = ToJson(res->Usage);
  data["provider"] = res->Provider;
  data["model"] = res->Model;
  data["latency_ms"] = latency;
  data["degraded"] = res->Degraded;
  data["cost"] = res->Cost;
  Json out = Json::object();
  out["data"] = std::move(data);
  // Hands on the gateway's own trace id, under which the attempts were recorded, so a reply can be
  // matched to its records.
  out["trace_id"] = res->TraceID;
  detail::WriteOk(c, 200, std::move(out));
}

void Handler::Stream(http::Context& c) {
  auto req = DecodeChat(c);
  if (!req) return InvalidRequest(c, req.error());
  std::optional<int64_t> max_tokens;
  if (req->options) max_tokens = req->options->max_tokens;
  applyCallerIdentity(c, *req);
  // The budget check below is called directly with this application, so an administrator's empty
  // value has to be filled in first.
  if (req->app.empty()) req->app = "OSTREL";
  // A limit of 500 gives an estimate of 500. A missing, zero or negative one falls back to the
  // gateway's default.
  int64_t estimate = max_tokens && *max_tokens > 0 ? *max_tokens : gw_->DefaultMaxTokens();
  std::string task = req->task_type.empty() ? "default" : req->task_type;
  // StreamText is given neither user nor application, so their budgets are checked here, and the
  // refusal has to be recorded by hand. It must come before the headers, while a 403 can still be
  // sent.
  if (Error err = gw_->checkCostBudget(c, task, req->user_id, req->app, estimate)) {
    gw_->recordCostRejection(err, task, req->user_id, req->app);
    return detail::WriteError(c, 403, "COST_LIMIT_EXCEEDED", "调用被拒绝：" + ErrorText(err));
  }
  // Ends the producer and the upstream call when the client goes away.
  ctx::Context sc = c.Ctx().WithCancel();
  auto q = gw_->StreamText(sc, req->messages, task);
  if (!q) {
    std::string text = ErrorText(q.error());
    if (Is(q.error(), ErrCostLimitExceeded())) {
      return detail::WriteError(c, 403, "COST_LIMIT_EXCEEDED", "调用被拒绝：" + text);
    }
    logger_.Error(c, "llm gateway: stream start failed", {{"task", task}, {"error", text}});
    return detail::WriteError(c, 503, "LLM_PROVIDER_UNAVAILABLE", "LLM 流式调用启动失败：" + text);
  }
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  // Tells nginx not to buffer the reply, which would hold events back and deliver them in bursts.
  c.SetHeader("X-Accel-Buffering", "no");
  c.SetStatus(200);
  auto& queue = **q;
  auto stop = sc.StopToken();
  while (true) {
    auto chunk = queue.Pop(stop);
    if (!chunk) {
      // The end mark is sent only when the queue ended by itself, not when the wait was cut short
      // by cancellation.
      if (!sc.Done()) (void)c.Write("data: [DONE]\n\n");
      break;
    }
    std::string event;
    // An error ends the stream without [DONE], which lets the client tell a broken answer from a
    // complete one.
    if (chunk->error) {
      Json e = Json::object();
      e["error"] = chunk->error->Error();
      (void)c.Write("data: " + json::Write(e) + "\n\n");
      break;
    }
    try {
      event = "data: " + json::Write(ToJson(*chunk)) + "\n\n";
    } catch (const std::exception&) {
      // Drops only the chunk that cannot be written as JSON. The stream goes on.
      continue;
    }
    if (!c.Write(event)) break;
  }
  // Needed after a break on an error or a failed write, when the producer may still be filling the
  // queue.
  sc.Cancel();
}

void Handler::Usage(http::Context& c) {
  int64_t limit = 100;
  // Text that is no number, 0 and negative values all leave the limit at 100.
  if (auto parsed = text::ParseInt(c.Query("limit")); parsed && *parsed > 0) limit = *parsed;
  auto [user_id, admin] = callerIdentity(c);
  // Unset means the records of all users, which only an administrator who names no user can get.
  std::optional<std::string> filter;
  if (admin) {
    if (auto q = c.Query("user_id"); !q.empty()) filter = q;
  } else {
    filter = user_id;
  }
  auto recorder = gw_->Recorder();
  // Clamped before the cast, since a value such as 3000000000 does not fit a 32-bit int.
  int capped = limit > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(limit);
  auto records = recorder->Recent(c, capped);
  UsageSummary summary;
  if (filter) {
    // Filters what was already fetched, so the limit counts calls of all users. If 7 of the latest
    // 100 belong to the user, the reply lists 7 and the summary covers those 7.
    records = filterCallRecords(records, *filter);
    summary = summarizeCallRecords(records);
  } else {
    summary = recorder->Summary(c);
  }
  Json list = Json::array();
  for (const auto& r : records) list.push_back(ToJson(r));
  Json out = Json::object();
  out["summary"] = ToJson(summary);
  out["records"] = std::move(list);
  detail::WriteOk(c, 200, std::move(out));
}

void Handler::Providers(http::Context& c) {
  auto names = gw_->Providers();
  auto health = gw_->CheckHealth(c);
  Json list = Json::array();
  for (const auto& name : names) {
    auto p = gw_->Provider(name);
    // The names were read in an earlier call, so a provider may have been removed since then.
    if (!p) continue;
    Json j = Json::object();
    j["name"] = name;
    j["kind"] = p->Kind();
    j["available"] = p->Available();
    j["model"] = p->ModelName();
    j["cost_per_1k"] = p->Cost();
    j["circuit_state"] = gw_->CircuitState(name);
    auto h = health.find(name);
    j["health"] = h == health.end() ? std::string("ok") : ErrorText(h->second);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["providers"] = std::move(list);
  detail::WriteOk(c, 200, std::move(out));
}

}  // namespace vantri::llm
