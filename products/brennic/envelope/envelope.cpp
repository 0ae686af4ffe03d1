// The reply envelope and the request helpers shared by every handler.
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/http/context.h"
#include "platform/text/number.h"
#include "platform/text/text.h"
#include "platform/ierr/ierr.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::envelope {

namespace {

// 1048576 bytes; decodeBody compares with >, so a body of exactly this size is still accepted.
constexpr size_t kMaxBody = 1 << 20;

Error invalidBody(std::string reason) {
  return ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: " + std::move(reason));
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The length of the first JSON value of `s` (leading blanks included), or
// s.size() when it does not end: the parser then reports what is wrong.
size_t firstValueEnd(std::string_view s) {
  // decodeBody parses only up to the returned length, so whatever follows the first value is
  // ignored: `{"a":1} x` gives 7 and the parser sees `{"a":1}`.
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i == s.size()) return i;
  const char first = s[i];
  if (first == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        // Steps over the escaped character, so that `\"` does not end the string.
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  // A bare number or word ends at a blank or where another value opens: `12 34` gives 2. Other
  // characters stay in, so `1,2` reaches the parser whole.
  if (first != '{' && first != '[') {
    while (i < s.size() && !isBlank(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
    return i;
  }
  // One depth counts both bracket kinds, so `{]` also ends at depth 0 and the parser has to reject
  // it. Brackets inside strings must not count: `{"a":"}"}` ends at 9, not at the inner brace.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

}  // namespace

void okData(http::Context& c, Json data, int status) { c.JSON(status, Json{{"code", 0}, {"data", std::move(data)}}); }

void errorResponse(http::Context& c, const Error& err) {
  // Only a QuendelError brings its own status and code. Any other error is answered as 500 with
  // its text, and a null one with an empty text.
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

std::string currentUserID(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kUserID)) {
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a value
    // of another type counts as no user, like a missing one.
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "anonymous";
}

std::vector<std::string> currentRoles(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kRoles)) {
    if (const auto* r = std::any_cast<std::vector<std::string>>(v)) return *r;
  }
  return {};
}

namespace {

Result<Json> decodeBody(const http::Context& c, bool exact) {
  const std::string& body = c.Body();
  // The size is checked first, so an oversized body is neither scanned nor parsed.
  if (body.size() > kMaxBody) return Fail(invalidBody("http: request body too large"));
  std::string_view text(body);
  text = text.substr(0, firstValueEnd(text));
  // An empty or all-blank body has no value to parse and gets its own EOF message.
  if (text::TrimSpace(text).empty()) return Fail(invalidBody("EOF"));
  auto v = exact ? json::ParseExact(text) : json::Parse(text);
  if (!v) return Fail(invalidBody(ErrorText(v.error())));
  return std::move(*v);
}

}  // namespace

Result<Json> decodeJSON(const http::Context& c) { return decodeBody(c, false); }

Result<Json> decodeJSONExact(const http::Context& c) { return decodeBody(c, true); }

Result<Json> decodeJSONStrict(const http::Context& c, std::initializer_list<std::string_view> keys) {
  VT_TRY(Json v, decodeJSON(c));
  // A value that is not an object passes without a key check; the caller still has to test the
  // shape, for instance with wantObject.
  if (!v.is_object()) return v;
  for (const auto& [k, _] : v.items()) {
    bool known = false;
    for (std::string_view key : keys) known = known || key == k;
    if (!known) return Fail(invalidBody("json: unknown field \"" + k + "\""));
  }
  return v;
}

Result<uint64_t> parseUintPathParam(const http::Context& c, std::string_view name) {
  const std::string raw = c.Param(name);
  if (raw.empty()) return Fail(ierr::New(ierr::ErrValidation, "路径参数 " + std::string(name) + " 缺失"));
  const auto v = text::ParseUint(raw);
  // Zero is refused here, while parseUintID accepts it.
  if (!v || *v == 0)
    return Fail(ierr::New(ierr::ErrValidation, "路径参数 " + std::string(name) + " 须为正整数，当前 " + raw));
  return *v;
}

Result<std::string> textMember(const Json& body, const char* key) {
  if (!body.is_object()) return Fail(invalidBody("expected a JSON object"));
  auto it = body.find(key);
  // Missing, null and "" all come back as an empty string. Where the caller must tell "" from not
  // sent, readText leaves its optional unset instead.
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(invalidBody(std::string("cannot unmarshal ") + it->type_name() + " into " + key));
  return it->get<std::string>();
}

Status checkTextLength(std::string_view field, std::string_view value, size_t max) {
  // The limit is inclusive and counts code points, not bytes: 大额人员 counts as 4 although it takes
  // 12 bytes in UTF-8.
  if (text::CodePointCount(value) <= max) return {};
  return Fail(ierr::New(ierr::ErrValidation, std::string(field) + " 长度不能超过 " + std::to_string(max) + " 个字符"));
}

Result<uint64_t> parseUintID(const http::Context& c) {
  const std::string raw = c.Param("id");
  const auto v = text::ParseUint(raw);
  if (!v) return Fail(ierr::New(ierr::ErrInvalidRequest, "invalid id: " + raw));
  return *v;
}

int64_t parseQueryInt(const http::Context& c, std::string_view key, int64_t def) {
  const std::string v = c.Query(key);
  if (v.empty()) return def;
  auto n = text::ParseInt(v);
  // An unreadable number falls back to def just like a missing one; the client gets no error.
  return n ? *n : def;
}

double parseQueryFloat(const http::Context& c, std::string_view key, double def) {
  const std::string v = c.Query(key);
  if (v.empty()) return def;
  const auto d = text::ParseFloat(v);
  // An infinity or NaN that parses is replaced by def too, so a finite def guarantees a finite
  // result.
  return d && std::isfinite(*d) ? *d : def;
}

namespace {

bool digitsAt(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// YYYY-MM-DD
bool isDate(std::string_view s) {
  // Checks the shape of the first ten characters only: 2024-13-40 passes, and the caller must deal
  // with anything after them.
  return s.size() >= 10 && digitsAt(s, 0, 4) && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' && digitsAt(s, 8, 2);
}

// hh:mm:ss with an optional fraction, and nothing after it.
bool isClock(std::string_view s) {
  if (s.size() < 8 || !digitsAt(s, 0, 2) || s[2] != ':' || !digitsAt(s, 3, 2) || s[5] != ':' || !digitsAt(s, 6, 2))
    return false;
  if (s.size() == 8) return true;
  // A dot needs at least one digit after it: `08:30:00.5` passes, `08:30:00.` does not.
  return s[8] == '.' && s.size() > 9 && digitsAt(s, 9, s.size() - 9);
}

}  // namespace

std::optional<Time> ParseTimeText(std::string_view s) {
  // Full RFC 3339 is tried first, so a zone in the text is honoured; only the forms without one
  // are completed below, as UTC.
  if (auto t = text::ParseRFC3339(s)) return *t;
  if (!isDate(s)) return std::nullopt;
  std::string rfc;
  if (s.size() == 10) {
    rfc = std::string(s) + "T00:00:00Z";
  } else if ((s[10] == 'T' || s[10] == ' ') && isClock(s.substr(11))) {
    // `2024-05-01 08:30:00` becomes `2024-05-01T08:30:00Z`. Reading s[10] is in range because
    // isDate ensured ten characters and exactly ten was handled above.
    rfc = std::string(s.substr(0, 10)) + "T" + std::string(s.substr(11)) + "Z";
  } else {
    return std::nullopt;
  }
  auto t = text::ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return *t;
}

namespace {

Error unmarshalError(std::string_view key, std::string_view want) {
  return invalidBody("json: cannot unmarshal " + std::string(key) + ": want " + std::string(want));
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // An explicit null counts as absent. The pointer refers into obj, so it must not outlive it.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// As in the other read functions below, out is assigned only when a usable value is found. An
// absent or null member succeeds and leaves out as it was, so an unset optional means the field
// was not given.
Status readText(const Json& body, const char* key, std::optional<std::string>& out) {
  const Json* v = member(body, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(unmarshalError(key, "string"));
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& body, const char* key, std::optional<bool>& out) {
  const Json* v = member(body, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(unmarshalError(key, "bool"));
  out = v->get<bool>();
  return {};
}

Status readUint(const Json& body, const char* key, std::optional<uint64_t>& out) {
  const Json* v = member(body, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  // A number held as exact text is accepted only if that text reads as an unsigned integer;
  // otherwise control falls through to the error at the end.
  if (json::IsExactNumber(*v)) {
    if (auto n = text::ParseUint(json::ExactNumberText(*v))) {
      out = *n;
      return {};
    }
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return Fail(unmarshalError(key, "uint64"));
}

Status readObject(const Json& body, const char* key, std::optional<Json>& out) {
  const Json* v = member(body, key);
  if (!v) return {};
  if (!v->is_object()) return Fail(unmarshalError(key, "object"));
  out = *v;
  return {};
}

Status readTime(const Json& body, const char* key, std::optional<Time>& out) {
  const Json* v = member(body, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(unmarshalError(key, "RFC 3339 time"));
  // Stricter than ParseTimeText: a bare date or a time without a zone is an error here.
  auto t = text::ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(invalidBody("parsing time " + json::Write(*v) + " as RFC 3339: " + ErrorText(t.error())));
  out = *t;
  return {};
}

void readAny(const Json& body, const char* key, std::optional<Json>& out) {
  // Takes a value of any type, so there is nothing to fail and no Status to return.
  if (const Json* v = member(body, key)) out = *v;
}

Status wantObject(const Json& body, std::string_view record) {
  if (!body.is_object()) return Fail(unmarshalError(record, "object"));
  return {};
}

http::Handler Guarded(const GuardFactory& guard, std::string resource, std::string action, http::Handler h) {
  // With an empty factory the handler is returned unwrapped and runs with no check in front.
  if (!guard) return h;
  // The factory runs once, when the route is wrapped; the check it returns runs on every request.
  return [pep = guard(std::move(resource), std::move(action)), h = std::move(h)](http::Context& c) {
    pep(c);
    // The check refuses by aborting the context, and h must then not run.
    if (!c.IsAborted()) h(c);
  };
}

Json IDData(uint64_t id) { return Json{{"id", id}}; }
Json DeletedData(uint64_t id) { return Json{{"deleted", id}}; }

Time parseTimeParam(const http::Context& c, std::string_view key) {
  // A missing and an unreadable parameter both give Time{}, so callers cannot tell them apart.
  return ParseTimeText(c.Query(key)).value_or(Time{});
}

}  // namespace vantri::brennic::envelope
