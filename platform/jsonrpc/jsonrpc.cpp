/*
 * Cuts the id out of a request's raw JSON text and splices the same characters into the answer, so
 * a long number or an escaped string comes back as it was sent. Decode parses the whole text
 * before it reads the id, because the scanner behind RawMember relies on valid JSON, and returns
 * either a message or a finished refusal built with ErrorData, ErrorObject and Answer.
 * ReadToolCall checks the shape of a tool call's params, and MaskArgs builds the copy meant for
 * auditing. No state is kept here, but a message's id points into the raw text, which must outlive
 * it.
 */
#include "platform/jsonrpc/jsonrpc.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantri::jsonrpc {

namespace {

// Skips one JSON value starting at i (the text is valid JSON); returns the
// index after it.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      // The character after a backslash is passed over, so the inner quote of "a\"b" does not end
      // the string.
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, since valid JSON closes them in order. For
    // [1,{"a":"]"}] it runs 1, 2, 1, 0; the quoted bracket is skipped as part of a string.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '"') {
        // The call returns the index after the closing quote; one is taken off because the loop
        // adds it again.
        i = skipValue(s, i) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  while (i < s.size() && !std::strchr(",}] \t\r\n", s[i])) ++i;
  return i;
}

size_t skipBlank(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

Json maskValue(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    // The key is tested before descending, so a secret key hides its whole value, even an object
    // or a list.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = SecretKey(it.key()) ? Json("***") : maskValue(*it);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(maskValue(item));
    return out;
  }
  return v;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  size_t i = skipBlank(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipBlank(s, i + 1);
  std::optional<std::string_view> found;
  while (i < s.size() && s[i] == '"') {
    size_t kend = skipValue(s, i);
    auto name = json::Parse(s.substr(i, kend - i));
    i = skipBlank(s, kend);
    if (i >= s.size() || s[i] != ':') return found;
    i = skipBlank(s, i + 1);
    if (i >= s.size()) return found;
    size_t vend = skipValue(s, i);
    // The scan goes on after a match, which is how the last of several equal keys wins.
    if (name && name->is_string() && name->get<std::string>() == key) found = s.substr(i, vend - i);
    i = skipBlank(s, vend);
    if (i < s.size() && s[i] == ',') i = skipBlank(s, i + 1);
  }
  return found;
}

Json ErrorData(int status, std::string_view code, std::string_view trace_id) {
  Json d = Json::object();
  d["http_status"] = status;
  if (!code.empty()) d["code"] = code;
  if (!trace_id.empty()) d["trace_id"] = trace_id;
  return d;
}

Json ErrorObject(int code, std::string_view message, const Json& data) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  if (!data.is_null()) e["data"] = data;
  return e;
}

std::string Answer(std::optional<std::string_view> id, const Json* result, const Json* error) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) {
    out += R"(,"id":)";
    // Inserted unquoted and unescaped: the id must already be JSON text, as RawMember returns it.
    out += *id;
  }
  if (error) {
    out += R"(,"error":)";
    out += json::Write(*error);
  } else {
    out += R"(,"result":)";
    out += result ? json::Write(*result) : std::string("null");
  }
  out += "}";
  return out;
}

Decoded Decode(std::string_view raw) {
  auto parsed = json::ParseExact(raw, true);
  bool ok = parsed && parsed->is_object();
  Message m;
  std::string version;
  if (ok) {
    for (auto [key, out] : {std::pair{"jsonrpc", &version}, std::pair{"method", &m.method}}) {
      auto it = parsed->find(key);
      // An absent or null member leaves its text empty. An empty version is refused below with
      // -32600, while an empty method is passed on to the caller.
      if (it == parsed->end() || it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        break;
      }
      *out = it->get<std::string>();
    }
    if (auto it = parsed->find("params"); ok && it != parsed->end()) m.params = std::move(*it);
  }
  // Read even when a member had the wrong type: {"jsonrpc":2,"id":7} is refused with -32700 and
  // still carries id 7.
  m.id = parsed && parsed->is_object() ? RawMember(raw, "id") : std::nullopt;
  if (!ok) {
    Json e = ErrorObject(-32700, "parse error: invalid JSON", ErrorData(400, "PARSE_ERROR"));
    return {std::nullopt, Answer(m.id && *m.id != "null" ? m.id : std::nullopt, nullptr, &e)};
  }
  if (version != "2.0") {
    Json e = ErrorObject(-32600, "invalid request: jsonrpc must be \"2.0\"", ErrorData(400, "INVALID_REQUEST"));
    return {std::nullopt, Answer(m.id, nullptr, &e)};
  }
  return {std::move(m), {}};
}

Json InitializeResult(std::string_view protocol_version, std::string_view name, std::string_view version,
                      std::string_view instructions) {
  Json r = Json::object();
  r["protocolVersion"] = protocol_version;
  r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  r["serverInfo"] = Json{{"name", name}, {"version", version}};
  r["instructions"] = instructions;
  return r;
}

Json ToolEntry(std::string_view name, std::string_view description, const Json& input_schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

std::expected<ToolCall, std::string> ReadToolCall(const Json* params) {
  ToolCall call;
  if (!params || params->is_null()) return call;
  if (!params->is_object()) return std::unexpected("params must be an object");
  // A missing or null name is no failure here; the caller receives an empty name.
  if (auto it = params->find("name"); it != params->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("name must be a string");
    call.name = it->get<std::string>();
  }
  if (auto it = params->find("arguments"); it != params->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected("arguments must be an object");
    call.arguments = *it;
  }
  return call;
}

bool SecretKey(std::string_view key) {
  std::string lower(key);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const char* word : {"secret", "password", "pwd", "token", "api_key"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

Json MaskArgs(const Json& args) {
  if (!args.is_object() || args.empty()) return nullptr;
  return maskValue(args);
}

}  // namespace vantri::jsonrpc
