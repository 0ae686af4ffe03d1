/*
 * Turns one JSON-RPC message text into its answer text. ServeRPC decodes the message and puts the
 * session user in the context, dispatch picks a branch by method name, and tools/call goes on
 * through tool lookup, user admission, a concurrency slot, the handler and the audit record. The
 * tool table is built once in the constructor and then only read. The limiter may arrive later, so
 * it sits behind its own mutex. Failures travel back as an outcome holding an error, which
 * ServeRPC writes out.
 */
#include "products/ostrel/tandrel/server.h"

#include <algorithm>

#include "platform/audit/audit_service.h"
#include "platform/ierr/ierr.h"
#include "platform/jsonrpc/jsonrpc.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::tandrel {

namespace {

constexpr std::string_view kSessionKey = "tandrel.session";
constexpr std::string_view kServerKey = "tandrel.server";

constexpr const char* kNoSlot = "工具调用等待并发槽位被取消";
constexpr const char* kNoUser = "缺少会话用户（本地 MCP 需绑定 as_user；Hub 转发需注入 Tandrel 用户）";

}  // namespace

vantri::Error ParamsError(std::string message) { return std::make_shared<rpcParamsError>(std::move(message)); }

std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  return jsonrpc::RawMember(s, key);
}

Json maskArgs(const Json& args) { return jsonrpc::MaskArgs(args); }

// The wait rechecks free_ after a stop request, so a context that has already ended still gets a
// slot if one is free; false means ended and none free. A true result must be paired with one
// Release.
bool Limiter::Acquire(const ctx::Context& c) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, c.StopToken(), [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Limiter::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // One returned slot can serve one waiter, so waking a single thread is enough. The mutex is
  // already released, so that thread need not block on it again.
  cv_.notify_one();
}

// logger_ is built from deps_, so deps_ must stay declared before it in the class.
Server::Server(std::string name, std::string version, Deps deps)
    : name_(name.empty() ? kDefaultName : std::move(name)),
      version_(version.empty() ? kDefaultVersion : std::move(version)),
      deps_(std::move(deps)),
      logger_(deps_.Logger.value_or(log::Logger())),
      tools_(tools()) {
  // Sorting has to finish before byName_ takes addresses: the map points into tools_, so
  // reordering or growing the vector later would leave names on the wrong tool or on freed memory.
  std::sort(tools_.begin(), tools_.end(), [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
  for (const auto& t : tools_) byName_[t.Name] = &t;
}

Result<std::shared_ptr<Server>> NewServer(std::string name, std::string version, Deps deps) {
  // Users and Audit are not checked here because handleToolsCall copes with their absence.
  if (!deps.Orchestrator || !deps.Workflow || !deps.DataSources)
    return Fail(ierr::NewInternalServerError(
        "tandrel mcp server deps 未完全装配（Orchestrator/Workflow/DataSources 必填）"));
  return std::make_shared<Server>(std::move(name), std::move(version), std::move(deps));
}

void Server::SetLimiter(int64_t slots) {
  std::lock_guard lock(limiterMu_);
  // The first positive count wins and later calls change nothing. Zero or a negative count leaves
  // tool calls unlimited.
  if (!limiter_ && slots > 0) limiter_ = std::make_shared<Limiter>(slots);
}

bool Server::HasLimiter() const {
  std::lock_guard lock(limiterMu_);
  return limiter_ != nullptr;
}

const Server* serverOf(const ctx::Context& c) {
  auto p = c.ValueAs<const Server*>(kServerKey);
  return p ? *p : nullptr;
}

std::string Server::ServeRPC(const ctx::Context& c, std::string_view raw, const UserSession& user) {
  auto decoded = jsonrpc::Decode(raw);
  if (!decoded.message) return decoded.refusal;
  const jsonrpc::Message& m = *decoded.message;
  outcome out = dispatch(c.WithValue(std::string(kSessionKey), user), m.method, m.params ? &*m.params : nullptr);
  // The id is looked at after dispatch, so a tools/call sent as a notification still runs its
  // tool; just the answer, error or not, is dropped.
  if (!m.id) return {};
  if (out.error) {
    Json e = jsonrpc::ErrorObject(out.error->code, out.error->message, out.error->data);
    return jsonrpc::Answer(m.id, nullptr, &e);
  }
  return jsonrpc::Answer(m.id, &out.result, nullptr);
}

std::string Server::BusyAnswer(std::string_view raw) const {
  // rawMember needs valid JSON text, hence the parse first. The id is then taken from the raw text
  // so that it goes back as the client wrote it.
  auto parsed = json::ParseExact(raw, true);
  if (!parsed || !parsed->is_object()) return {};
  auto id = rawMember(raw, "id");
  if (!id) return {};
  Json e = jsonrpc::ErrorObject(-32000, kNoSlot, jsonrpc::ErrorData(503, "CONCURRENCY_TIMEOUT", "tdl_" + util::NewUUID()));
  return jsonrpc::Answer(id, nullptr, &e);
}

Server::outcome Server::dispatch(const ctx::Context& c, const std::string& method, const Json* params) {
  if (method == "ping") return {Json::object(), std::nullopt};
  if (method == "initialize")
    return {jsonrpc::InitializeResult(kProtocolVersion, name_, version_, "Vantri OSTREL Tandrel 本地 MCP：数据源/NLQ 查数/工作流。"),
            std::nullopt};
  if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& t : tools_) list.push_back(jsonrpc::ToolEntry(t.Name, t.Description, t.InputSchema));
    return {Json{{"tools", std::move(list)}}, std::nullopt};
  }
  if (method == "tools/call") return handleToolsCall(c, params);
  return {nullptr, rpcError{-32601, "method not found: " + method, jsonrpc::ErrorData(404, "METHOD_NOT_FOUND")}};
}

Server::outcome Server::handleToolsCall(const ctx::Context& c, const Json* params) {
  auto read = jsonrpc::ReadToolCall(params);
  if (!read)
    return {nullptr, rpcError{-32602, "invalid params: " + read.error(), jsonrpc::ErrorData(400, "INVALID_PARAMS")}};
  std::string name = std::move(read->name);
  const Json args = std::move(read->arguments);
  // Trimmed before the lookup, so " datasource_list " finds the tool and the audit sees the plain
  // name.
  name = std::string(text::TrimSpace(name));
  auto found = byName_.find(name);
  if (found == byName_.end())
    return {nullptr, rpcError{-32604, "unknown tool: " + name, jsonrpc::ErrorData(404, "TOOL_NOT_FOUND")}};
  const Tool& tool = *found->second;
  // Ties together the later error answers, the handler's context and the audit record of this
  // call.
  const std::string trace_id = "tdl_" + util::NewUUID();

  const UserSession* user = c.ValueAs<UserSession>(kSessionKey);
  UserSession session = user ? *user : UserSession{};
  // A missing user id, a failed lookup and an unknown user give the same answer; just the failed
  // lookup is logged.
  auto refuse = [&] { return outcome{nullptr, rpcError{-32001, kNoUser, jsonrpc::ErrorData(401, "AUTH_ERROR", trace_id)}}; };
  if (session.UserID.empty()) return refuse();
  ctx::Context call = c.WithValue(std::string(ctx::kTraceID), trace_id);
  // With a directory, the stored name and roles go into the context rather than what the session
  // claims. Without one, the session's id and name are used and no roles are set.
  if (deps_.Users) {
    auto caller = deps_.Users->ByID(c, session.UserID);
    if (!caller) {
      logger_.Warn(c, "Tandrel 读取会话用户失败", {{"error", ErrorText(caller.error())}});
      return refuse();
    }
    if (!*caller) return refuse();
    auto admitted = std::make_shared<const auth::Caller>(**caller);
    call = call.WithValue(std::string(ctx::kUserID), admitted->UserID)
               .WithValue(std::string(ctx::kUsername), admitted->Username)
               .WithValue(std::string(ctx::kRoles), admitted->Roles)
               .WithValue(std::string(auth::kCallerKey), admitted);
  } else {
    call = call.WithValue(std::string(ctx::kUserID), session.UserID)
               .WithValue(std::string(ctx::kUsername), session.Username);
  }

  std::shared_ptr<Limiter> limiter;
  {
    std::lock_guard lock(limiterMu_);
    // The pointer is copied so that a long wait in Acquire does not hold limiterMu_, which would
    // block SetLimiter and HasLimiter.
    limiter = limiter_;
  }
  if (limiter && !limiter->Acquire(c))
    return {nullptr, rpcError{-32000, kNoSlot, jsonrpc::ErrorData(503, "CONCURRENCY_TIMEOUT", trace_id)}};
  // Gives the slot back on every way out of the function, an exception included. It must come
  // after a successful Acquire, since a failed one took nothing to return.
  struct slot {
    std::shared_ptr<Limiter> l;
    ~slot() {
      if (l) l->Release();
    }
  } held{limiter};

  Json details = Json::object();
  details["tool"] = tool.Name;
  details["trace_id"] = trace_id;
  details["arguments"] = maskArgs(args);
  details["channel"] = "local";
  // Calls turned away before the handler leave no record. A failed audit write is logged and does
  // not change the answer.
  auto audit = [&](const char* result) {
    if (!deps_.Audit) return;
    auto st = deps_.Audit->LogEventRef(call, session.UserID, "TDL_MCP_TOOL_CALL", tool.Name, trace_id, "TANDREL_MCP",
                                       details, result);
    if (!st) logger_.Warn(call, "Tandrel 工具调用审计写入失败", {{"error", ErrorText(st.error())}});
  };

  // serverOf asks for the type const Server*, while `this` is a Server* here, so the typed copy
  // matters.
  const Server* self = this;
  call = call.WithValue(std::string(kServerKey), self);
  auto res = tool.Handler(call, args, session);
  if (!res) {
    audit("error");
    const Error& err = res.error();
    // Argument errors are matched first and carry their own text; an error that neither lookup
    // recognises ends as a 500.
    if (auto p = As<rpcParamsError>(err))
      return {nullptr, rpcError{-32602, p->Error(), jsonrpc::ErrorData(400, "INVALID_PARAMS", trace_id)}};
    if (auto q = ierr::AsQuendel(err)) {
      int code = -32603;
      // Statuses of 500 and above fall through and keep -32603, so 503 gives -32603 while 429
      // reaches the last branch and gives -32000.
      if (q->Status == 401 || q->Status == 403) code = -32001;
      else if (q->Status == 404) code = -32004;
      else if (q->Status == 409) code = -32003;
      else if (q->Status == 400 || q->Status == 422) code = -32002;
      else if (q->Status < 500) code = -32000;
      return {nullptr, rpcError{code, q->Detail, jsonrpc::ErrorData(q->Status, q->Code, trace_id)}};
    }
    return {nullptr, rpcError{-32603, ErrorText(err), jsonrpc::ErrorData(500, "INTERNAL_SERVER_ERROR", trace_id)}};
  }
  Json result = Json::object();
  // The tool's JSON is written to text and placed in a string, so clients parse it a second time.
  result["content"] = Json::array({Json{{"type", "text"}, {"text", json::Write(*res)}}});
  result["isError"] = false;
  audit("success");
  return {std::move(result), std::nullopt};
}

}  // namespace vantri::ostrel::tandrel
