/*
 * Turns ontology calls into HTTP exchanges with the data platform and decodes the JSON answers. A
 * call checks its arguments, builds a request and passes it to exchange, which picks the token,
 * sends it and accepts only status 200. The body must then be a JSON object of the expected shape,
 * and its code member must be 0, since a business error can arrive under status 200. Options write
 * to the client while NewClient builds it; the calls themselves are const.
 */
#include "products/ostrel/oag/client.h"

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::oag {

namespace {

// The cause is carried beside the detail and not written into it, so a caller that reads only the
// detail sees no parser text.
Error external(std::string detail, Error cause = nullptr) {
  return ierr::New(ierr::ErrExternalAPI, std::move(detail), std::move(cause));
}

// The first failed check ends the decoding with earlier members already written, so out is of use
// only on success.
Status fromJson(const Json& j, SearchItem& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "type", out.type));
  VT_CHECK(fields::Text(j, "id", out.id));
  VT_CHECK(fields::Text(j, "name", out.name));
  VT_CHECK(fields::Text(j, "display_name", out.display_name));
  VT_CHECK(fields::Text(j, "description", out.description));
  VT_CHECK(fields::Strings(j, "matched_fields", out.matched_fields));
  VT_CHECK(fields::Number(j, "score", out.score));
  VT_CHECK(fields::Members(j, "payload", out.payload));
  return {};
}

Status fromJson(const Json& j, ChangeEvent& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Int(j, "id", out.id));
  VT_CHECK(fields::Uint(j, "object_type_id", out.object_type_id));
  VT_CHECK(fields::Text(j, "object_type_name", out.object_type_name));
  VT_CHECK(fields::Text(j, "object_id", out.object_id));
  VT_CHECK(fields::Text(j, "action_name", out.action_name));
  VT_CHECK(fields::Text(j, "params_json", out.params_json));
  VT_CHECK(fields::Text(j, "prior_state_json", out.prior_state_json));
  VT_CHECK(fields::Text(j, "new_state_json", out.new_state_json));
  VT_CHECK(fields::Text(j, "operation_id", out.operation_id));
  VT_CHECK(fields::Text(j, "user_id", out.user_id));
  VT_CHECK(fields::Text(j, "created_at", out.created_at));
  return {};
}

Result<Json> parseObject(const std::string& body) {
  VT_TRY(auto j, json::Parse(body));
  // A body such as [] or null parses but stops here, so the callers can look up members without
  // testing the type again.
  if (!j.is_object()) return Fail(NewError("answer must be a JSON object"));
  return j;
}

// "." and ".." would be read as dot segments of the path and lead to another
// route of the data platform: such a name is refused, not sent.
Status plainSegment(std::string_view s, const char* field) {
  // Only the exact names are refused: "..." and " .." pass. Escaping would not help against these
  // two, as escapePathSegment keeps dots.
  if (s == "." || s == "..")
    return Fail(ierr::New(ierr::ErrInvalidRequest, std::string("OAG 动作代理：") + field + " 不能为 \".\" 或 \"..\""));
  return {};
}

// The first 200 bytes of a body, cut at a code-point boundary.
std::string bodyStart(const std::string& body) { return std::string(text::TruncateUtf8(body, 200)); }

}  // namespace

// Members at their defaults are left out, so a bare query q gives {"query":"q"}. A negative limit
// is not 0 and is sent.
Json ToJson(const SearchRequest& r) {
  Json j{{"query", r.query}};
  if (!r.scopes.empty()) j["scopes"] = r.scopes;
  if (r.limit != 0) j["limit"] = r.limit;
  if (r.filters.is_object() && !r.filters.empty()) j["filters"] = r.filters;
  if (r.object_level_visible) j["object_level_visible"] = true;
  return j;
}

Status FromJson(const Json& j, SearchResponse& out) {
  if (!j.is_object()) return Fail(NewError("answer must be a JSON object"));
  VT_CHECK(fields::Int(j, "code", out.code));
  // Missing or null data is accepted and leaves the defaults, so an answer that has only an error
  // code still decodes and Search can report that code.
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    VT_CHECK(fields::Object(*d));
    if (auto items = d->find("items"); items != d->end() && !items->is_null()) {
      if (!items->is_array()) return Fail(NewError("field items must be a list"));
      for (const auto& it : *items) {
        SearchItem item;
        VT_CHECK(fromJson(it, item));
        // Items are appended, so out must start empty or old items would remain in front.
        out.data.items.push_back(std::move(item));
      }
    }
    VT_CHECK(fields::Int(*d, "total", out.data.total));
  }
  if (auto m = j.find("meta"); m != j.end() && !m->is_null()) {
    VT_CHECK(fields::Object(*m));
    VT_CHECK(fields::Text(*m, "trace_id", out.meta.trace_id));
  }
  return {};
}

Json ToJson(const ActionExecuteRequest& r) {
  // Unlike a search request, this carries each member even when empty, and null params go out as
  // {}.
  return Json{{"action_name", r.action_name},
              {"object_type_id", r.object_type_id},
              {"params", r.params.is_null() ? Json::object() : r.params},
              {"idempotency_key", r.idempotency_key},
              {"mode", r.mode}};
}

Status FromJson(const Json& j, ActionExecuteRequest& out) {
  if (!j.is_object()) return Fail(NewError("body must be a JSON object"));
  VT_CHECK(fields::Text(j, "action_name", out.action_name));
  VT_CHECK(fields::Uint(j, "object_type_id", out.object_type_id));
  VT_CHECK(fields::Members(j, "params", out.params));
  VT_CHECK(fields::Text(j, "idempotency_key", out.idempotency_key));
  VT_CHECK(fields::Text(j, "mode", out.mode));
  return {};
}

Json ToJson(const ActionExecuteResponse& r) {
  Json j{{"code", r.code}};
  if (!r.data.is_null()) j["data"] = r.data;
  return j;
}

std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes matter twice: isalnum is undefined for most negative values, and ch >> 4 must
  // give an index from 0 to 15.
  for (unsigned char ch : s) {
    const bool keep = std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '$' ||
                      ch == '&' || ch == '+' || ch == ':' || ch == '=' || ch == '@';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      // '/' is 0x2F, so it becomes % with hex[2] and hex[15], "%2F". A percent sign is escaped
      // too, so text already escaped is escaped again.
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

ClientOption WithServiceToken(std::string token) {
  return [token = std::move(token)](Client& c) {
    // An empty token leaves an earlier one in place. The copy keeps the option usable for further
    // clients.
    if (!token.empty()) c.serviceToken_ = token;
  };
}

ClientOption WithServiceTokenFunc(std::function<std::string()> fn) {
  return [fn = std::move(fn)](Client& c) {
    if (fn) c.serviceTokenFn_ = fn;
  };
}

// Trailing slashes are dropped because each path added later starts with one: a base ending in
// "//" would otherwise give "///api".
Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : baseURL_(std::move(base_url)), httpClient_(http::ClientOptions{.timeout = timeout}) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::shared_ptr<Client> NewClient(std::string base_url, std::chrono::milliseconds timeout,
                                  const std::vector<ClientOption>& options) {
  auto c = std::make_shared<Client>(std::move(base_url), timeout);
  for (const auto& o : options) o(*c);
  return c;
}

std::string Client::token(const ctx::Context& c) const {
  if (std::string user = c.StringValue(TokenCtxKey); !user.empty()) return user;
  if (serviceTokenFn_) {
    // Asked anew on each call without a user token, so a renewed token takes effect without a new
    // client.
    if (std::string t = serviceTokenFn_(); !t.empty()) return t;
  }
  return serviceToken_;
}

Result<std::string> Client::exchange(const ctx::Context& c, http::Request req, const std::string& what) const {
  if (std::string t = token(c); !t.empty()) req.headers.push_back({"Authorization", "Bearer " + t});
  auto res = httpClient_.Do(c, req);
  if (!res) return Fail(external(what + "调用 Caldrin 失败", res.error()));
  // Other success codes fail as well: a 201 with a valid body is reported as an error with the
  // start of that body.
  if (res->status != 200)
    return Fail(external(what + "失败，HTTP " + std::to_string(res->status) + ": " + bodyStart(res->body)));
  return std::move(res->body);
}

Result<SearchResponse> Client::Search(const ctx::Context& c, const SearchRequest& req) const {
  http::Request r;
  r.method = "POST";
  r.url = baseURL_ + "/api/v1/ontology/semantic-search";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::Write(ToJson(req));
  VT_TRY(auto body, exchange(c, std::move(r), "OAG 检索"));
  SearchResponse out;
  auto j = parseObject(body);
  if (!j) return Fail(external("OAG 检索响应解析失败", j.error()));
  if (auto st = FromJson(*j, out); !st) return Fail(external("OAG 检索响应解析失败", st.error()));
  // Tested after decoding, so an answer of the wrong shape counts as a parse failure whatever its
  // code.
  if (out.code != 0) return Fail(external("OAG 检索返回业务错误 code=" + std::to_string(out.code)));
  return out;
}

Result<ActionExecuteResponse> Client::ExecuteAction(const ctx::Context& c, const std::string& action_name,
                                                    const ActionExecuteRequest& req) const {
  if (text::TrimSpace(action_name).empty()) return Fail(external("OAG 动作代理：action_name 为空"));
  VT_CHECK(plainSegment(action_name, "action_name"));
  // Only VALIDATE, in any case and with blanks around it, takes the validate route; an empty mode
  // or "VALIDATE_ONLY" executes.
  const bool validate = text::EqualFold(text::TrimSpace(req.mode), "VALIDATE");
  http::Request r;
  r.method = "POST";
  r.url = baseURL_ + "/api/v1/ontology/actions/" + escapePathSegment(action_name) +
          (validate ? "/validate" : "/execute");
  r.headers.push_back({"Content-Type", "application/json"});
  // The path uses the action_name argument while the body keeps req.action_name, and the two are
  // not compared.
  r.body = json::Write(ToJson(req));
  VT_TRY(auto body, exchange(c, std::move(r), "OAG 动作代理"));
  auto j = parseObject(body);
  if (!j) return Fail(external("OAG 动作代理响应解析失败", j.error()));
  ActionExecuteResponse out;
  if (auto st = fields::Int(*j, "code", out.code); !st) return Fail(external("OAG 动作代理响应解析失败", st.error()));
  if (auto d = j->find("data"); d != j->end()) out.data = *d;
  if (out.code != 0) return Fail(external("OAG 动作代理返回业务错误 code=" + std::to_string(out.code)));
  return out;
}

Result<Json> Client::GetActionRunStatus(const ctx::Context& c, const std::string& operation_id) const {
  if (text::TrimSpace(operation_id).empty()) return Fail(external("OAG 动作代理：operation_id 为空"));
  VT_CHECK(plainSegment(operation_id, "operation_id"));
  http::Request r;
  r.method = "GET";
  r.url = baseURL_ + "/api/v1/ontology/actions/runs/" + escapePathSegment(operation_id);
  VT_TRY(auto body, exchange(c, std::move(r), "OAG 动作代理"));
  auto j = parseObject(body);
  int64_t code = 0;
  // Starts as an empty object, so an answer without data yields {} and not null.
  Json data = Json::object();
  // Parse and member failures meet in one status, so they share one message; *j is read only when
  // parsing succeeded.
  Status st = j ? fields::Int(*j, "code", code) : Status(Fail(j.error()));
  if (st && j) st = fields::Members(*j, "data", data);
  if (!st) return Fail(external("OAG 动作代理响应解析失败", st.error()));
  if (code != 0) return Fail(external("OAG 动作代理返回业务错误 code=" + std::to_string(code)));
  return data;
}

Result<std::vector<ChangeEvent>> ListChangeEvents(const Client* client, const ctx::Context& c, int64_t after_id,
                                                  int limit) {
  if (!client) return Fail(external("OAG 未启用（Caldrin 未配置），无法查询对象变化事件"));
  std::string query;
  // The limit always follows, so the "&" never ends the query: 42 and 500 give
  // "after_id=42&limit=500", 0 and 0 give "limit=100".
  if (after_id > 0) query = "after_id=" + std::to_string(after_id) + "&";
  query += "limit=" + std::to_string(limit > 0 ? limit : 100);
  http::Request r;
  r.method = "GET";
  r.url = client->baseURL_ + "/api/v1/ontology/change-events?" + query;
  r.headers.push_back({"Accept", "application/json"});
  VT_TRY(auto body, client->exchange(c, std::move(r), "OAG 事件查询"));
  auto fail = [](const Error& e) { return Fail(external("OAG 事件查询响应解析失败", e)); };
  auto j = parseObject(body);
  if (!j) return fail(j.error());
  int64_t code = 0;
  if (auto st = fields::Int(*j, "code", code); !st) return fail(st.error());
  std::vector<ChangeEvent> events;
  if (auto d = j->find("data"); d != j->end() && !d->is_null()) {
    if (!d->is_object()) return fail(NewError("data must be an object"));
    if (auto e = d->find("events"); e != d->end() && !e->is_null()) {
      if (!e->is_array()) return fail(NewError("events must be a list"));
      for (const auto& v : *e) {
        ChangeEvent ev;
        // One malformed event fails the whole call, so a caller never gets a list with a silent
        // gap.
        if (auto st = fromJson(v, ev); !st) return fail(st.error());
        events.push_back(std::move(ev));
      }
    }
  }
  if (code != 0) return Fail(external("OAG 事件查询返回业务错误 code=" + std::to_string(code)));
  return events;
}

}  // namespace vantri::ostrel::oag
