/*
 * Turns one JSON-RPC message into one answer, running the named tool as the calling user.
 * NewServer checks the configuration and collaborators before the constructor fills in defaults
 * and sorts and indexes the tools. ServeRPC decodes the message, puts the session into the context
 * and lets dispatch choose the method; a tools/call goes on to toolsCall, which finds the tool,
 * demands a user, runs the handler and audits the result. The name index points into the tool
 * list, so that list must stay unchanged after construction.
 */
#include <algorithm>

#include "platform/audit/audit_service.h"
#include "platform/ierr/ierr.h"
#include "platform/jsonrpc/jsonrpc.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/mcp/mcp.h"

namespace vantri::caldrin::mcp {

namespace {

// The session is put under its key for every decoded message, the server only around a tool's
// handler.
constexpr std::string_view kSessionKey = "caldrin.mcp.session";
constexpr std::string_view kServerKey = "caldrin.mcp.server";

constexpr const char* kNoUser = "缺少会话用户（stdio 需 --user 绑定服务账号；HTTP 需 JWT 鉴权）";
constexpr const char* kInstructions = "Vantri Quelmora MCP Server：语义检索/对象查询/指标/Action 写路径/数据集。";

using jsonrpc::ErrorData;

// The JSON-RPC code of a tool failure: only an error that is itself coded
// is mapped by its status.
int codeForStatus(int status) {
  // The single statuses must be tested before the range, since they are all below 500 as well.
  // What is left splits there: 401 and 429 give -32000, 503 gives -32603.
  if (status == 403) return -32001;
  if (status == 404) return -32004;
  if (status == 409) return -32003;
  if (status == 400 || status == 422) return -32002;
  if (status < 500) return -32000;
  return -32603;
}

}  // namespace

const Error ErrDisabled = NewError("mcp server is disabled (caldrin.mcp.enabled=false)");

Json ToJson(const UserSession& s) {
  Json j = Json::object();
  j["user_id"] = s.UserID;
  if (!s.Username.empty()) j["username"] = s.Username;
  return j;
}

Server::Server(Config cfg, Deps deps)
    : cfg_(std::move(cfg)), deps_(std::move(deps)), logger_(deps_.Logger.value_or(log::Logger())), tools_(tools()) {
  if (cfg_.Name.empty()) cfg_.Name = kDefaultName;
  if (cfg_.Version.empty()) cfg_.Version = kDefaultVersion;
  // Sorting has to come before indexing: the map keeps pointers to the elements, and a later sort
  // would leave names pointing at other tools. The order is also the one tools/list shows.
  std::sort(tools_.begin(), tools_.end(), [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
  for (const auto& t : tools_) byName_[t.Name] = &t;
}

Result<std::shared_ptr<Server>> NewServer(Config cfg, Deps deps) {
  // Checked first, so a disabled server reports ErrDisabled even when its collaborators are not
  // assembled.
  if (!cfg.Enabled) return Fail(ErrDisabled);
  if (!deps.Ontology || !deps.Semantic || !deps.Search || !deps.Metrics || !deps.Executor || !deps.Datasets)
    return Fail(ierr::NewInternalServerError(
        "mcp server deps 未完全装配（Ontology/Semantic/Search/Metrics/Executor/Datasets 必填）"));
  return std::make_shared<Server>(std::move(cfg), std::move(deps));
}

const Server* serverOf(const ctx::Context& c) {
  // The stored value is itself a pointer, so ValueAs gives a pointer to a pointer, null when the
  // key is absent.
  auto p = c.ValueAs<const Server*>(kServerKey);
  return p ? *p : nullptr;
}

std::string Server::ServeRPC(const ctx::Context& c, std::string_view raw, const UserSession& user) const {
  auto decoded = jsonrpc::Decode(raw);
  if (!decoded.message) return decoded.refusal;
  const jsonrpc::Message& m = *decoded.message;
  outcome out = dispatch(c.WithValue(std::string(kSessionKey), user), m.method, m.params ? &*m.params : nullptr);
  // Tested after dispatch, so a notification is still carried out, tool call and audit included;
  // only its result or error is dropped.
  if (!m.id) return {};
  if (out.error) {
    Json e = jsonrpc::ErrorObject(out.error->code, out.error->message, out.error->data);
    return jsonrpc::Answer(m.id, nullptr, &e);
  }
  return jsonrpc::Answer(m.id, &out.result, nullptr);
}

Server::outcome Server::dispatch(const ctx::Context& c, const std::string& method, const Json* params) const {
  if (method == "ping") return {Json::object(), std::nullopt};
  if (method == "initialize")
    return {jsonrpc::InitializeResult(kProtocolVersion, cfg_.Name, cfg_.Version, kInstructions), std::nullopt};
  if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& t : tools_) list.push_back(jsonrpc::ToolEntry(t.Name, t.Description, t.InputSchema));
    return {Json{{"tools", std::move(list)}}, std::nullopt};
  }
  if (method == "tools/call") return toolsCall(c, params);
  return {nullptr, rpcError{-32601, "method not found: " + method, ErrorData(404, "METHOD_NOT_FOUND")}};
}

Server::outcome Server::toolsCall(const ctx::Context& c, const Json* params) const {
  auto read = jsonrpc::ReadToolCall(params);
  if (!read)
    return {nullptr, rpcError{-32602, "invalid params: " + read.error(), ErrorData(400, "INVALID_PARAMS")}};
  std::string name = std::move(read->name);
  const Json args = std::move(read->arguments);
  // Trimmed before the lookup, so " get_metric " finds get_metric.
  name = std::string(text::TrimUnicodeSpace(name));
  auto found = byName_.find(name);
  if (found == byName_.end())
    return {nullptr, rpcError{-32601, "unknown tool: " + name, ErrorData(404, "TOOL_NOT_FOUND")}};
  const Tool& tool = *found->second;
  // Made once the tool is known, so earlier refusals carry no trace id. The same id goes into the
  // audit event and the error data.
  const std::string trace_id = "mcp_" + util::NewUUID();

  const UserSession* user = c.ValueAs<UserSession>(kSessionKey);
  const UserSession session = user ? *user : UserSession{};
  // This return comes before the audit, so a call without a user leaves no event.
  if (session.UserID.empty())
    return {nullptr, rpcError{-32001, kNoUser, ErrorData(401, "AUTH_ERROR", trace_id)}};

  Json details = Json::object();
  details["tool"] = tool.Name;
  details["trace_id"] = trace_id;
  // Only the audit's copy is masked; the handler below gets args as they came.
  details["arguments"] = jsonrpc::MaskArgs(args);
  auto audit = [&](const char* result) {
    if (!deps_.Audit) return;
    // The audit's own failure does not change the answer.
    (void)deps_.Audit->LogEventRef(c, session.UserID, "MCP_TOOL_CALL", tool.Name, trace_id, "MCP_TOOL_CALL", details,
                                   result);
  };

  const Server* self = this;
  // Handlers are plain functions without a server of their own; serverOf finds it again through
  // this context.
  const ctx::Context call = c.WithValue(std::string(kServerKey), self);
  auto res = tool.Handler(call, args, session);
  if (!res) {
    audit("error");
    const Error& err = res.error();
    if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err))
      return {nullptr, rpcError{codeForStatus(q->Status), q->Detail, ErrorData(q->Status, q->Code, trace_id)}};
    return {nullptr, rpcError{-32603, ErrorText(err), ErrorData(500, "INTERNAL_SERVER_ERROR", trace_id)}};
  }
  Json result = Json::object();
  // The tool's JSON is written out as a string inside the text item, so a client has to parse it a
  // second time.
  result["content"] = Json::array({Json{{"type", "text"}, {"text", json::Write(*res)}}});
  result["isError"] = false;
  audit("success");
  return {std::move(result), std::nullopt};
}

}  // namespace vantri::caldrin::mcp
