// JSON-RPC 2.0 framing shared by the tool endpoints: the raw id of a
// message, error objects and their data, the answer envelope, and the
// masking of secret-looking arguments before they are audited.
//
//   auto id = jsonrpc::RawMember(raw, "id");          // "7", "\"a\"", "null" as written
//   Json e = jsonrpc::ErrorObject(-32601, "method not found: x", jsonrpc::ErrorData(404, "METHOD_NOT_FOUND"));
//   std::string answer = jsonrpc::Answer(id, nullptr, &e);
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace vantri::jsonrpc {

// The raw text of the top-level member `key` of a JSON object text (which
// must be valid JSON); the last one when repeated; none when absent.
std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key);

// {"http_status": status, "code": code, "trace_id": trace_id}, the texts
// left out when empty.
Json ErrorData(int status, std::string_view code, std::string_view trace_id = {});
// {"code", "message", "data"}; data left out when null.
Json ErrorObject(int code, std::string_view message, const Json& data);
// {"jsonrpc":"2.0","id":<raw id>,"result"|"error":...}; the id left out
// when none. Exactly one of result and error is given.
std::string Answer(std::optional<std::string_view> raw_id, const Json* result, const Json* error);

// One decoded message: its method, its params (none when absent) and its
// raw id (none for a notification). Numbers are exact number texts.
struct Message {
  std::string method;
  std::optional<Json> params;
  std::optional<std::string_view> id;  // a view into the raw text
};
// The message, or in `refusal` the answer that refuses it: -32700 for text
// that is no JSON object or whose jsonrpc/method is not text (with the id
// when one can be read and is not null), -32600 when jsonrpc is not "2.0"
// (answered even for a notification).
struct Decoded {
  std::optional<Message> message;
  std::string refusal;
};
Decoded Decode(std::string_view raw);

// The result of "initialize": the protocol version, tools without change
// notices, the server's name and version, and its instructions.
Json InitializeResult(std::string_view protocol_version, std::string_view name, std::string_view version,
                      std::string_view instructions);
// One entry of "tools/list".
Json ToolEntry(std::string_view name, std::string_view description, const Json& input_schema);

// The params of "tools/call": the tool's name as sent and its arguments (an
// object, or null when none came); on failure the reason that follows
// "invalid params: ". Absent or null params are empty.
struct ToolCall {
  std::string name;
  Json arguments = nullptr;
};
std::expected<ToolCall, std::string> ReadToolCall(const Json* params);

// Whether a key names a secret: its lower-cased text contains "secret",
// "password", "pwd", "token" or "api_key".
bool SecretKey(std::string_view key);
// The arguments as audited: every secret key's value is "***", in objects
// at every depth, lists included; null for no or empty arguments.
Json MaskArgs(const Json& args);

}  // namespace vantri::jsonrpc
