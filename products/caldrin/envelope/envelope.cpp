#include "products/caldrin/envelope/envelope.h"

#include <any>
#include <climits>

#include "platform/ctx/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::caldrin::envelope {

void Ok(http::Context& c, Json data) { c.JSON(200, Json{{"code", 0}, {"data", std::move(data)}}); }

void Fail(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

Result<Json> DecodeBody(const http::Context& c) {
  auto j = c.BodyJson();
  if (!j) {
    if (c.Body().empty()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: EOF"));
    auto q = ierr::AsQuendel(j.error());
    if (q && q->Status == 400) return Fail(j.error());
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + (q ? q->Detail : ErrorText(j.error()))));
  }
  return std::move(*j);
}

std::string ActingUser(const http::Context& c, const std::string& fallback) {
  if (const std::any* v = c.Get(ctx::kUserID))
    if (const auto* s = std::any_cast<std::string>(v); s && !s->empty()) return *s;
  return fallback;
}

int64_t QueryInt(const http::Context& c, std::string_view key) {
  auto n = text::ParseInt(c.Query(key));
  return n ? *n : 0;
}

Result<uint64_t> PathID(const http::Context& c, std::string_view name) {
  const std::string v = c.Param(name);
  if (v.empty()) return Fail(ierr::NewInvalidRequestError("missing path parameter " + std::string(name)));
  auto n = text::ParseUint(v);
  if (!n) return Fail(ierr::NewInvalidRequestError("invalid number: " + v));
  return *n;
}

namespace {

Error badBody(std::string_view why) { return ierr::NewInvalidRequestError("invalid JSON body: " + std::string(why)); }

}  // namespace

Result<Body> Body::Read(const http::Context& c) {
  VT_TRY(Json j, DecodeBody(c));
  return Of(std::move(j));
}

Result<Body> Body::ReadExact(const http::Context& c) {
  VT_TRY(Body b, Read(c));
  auto exact = json::ParseExact(c.Body());
  if (!exact) return Fail(badBody(ErrorText(exact.error())));
  b.written_ = std::move(*exact);
  return b;
}

Result<Body> Body::ReadAsWritten(const http::Context& c) {
  VT_CHECK(DecodeBody(c));
  auto j = json::ParseExact(c.Body());
  if (!j) return Fail(badBody(ErrorText(j.error())));
  if (j->is_null()) return Body(Json::object());
  return Of(std::move(*j));
}

Result<Body> Body::Of(Json j) {
  if (!j.is_object()) return Fail(badBody("want an object"));
  return Body(std::move(j));
}

Error Body::Mismatch(std::string_view key, std::string_view want) {
  return badBody("json: cannot unmarshal " + std::string(key) + ": want " + std::string(want));
}

const Json* Body::find(const char* key) const {
  auto it = j_.find(key);
  return it == j_.end() || it->is_null() ? nullptr : &*it;
}

Result<std::optional<std::string>> Body::Optional(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail(Mismatch(key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> Body::Text(const char* key) const {
  VT_TRY(auto v, Optional(key));
  return v ? *v : std::string();
}

Result<std::optional<bool>> Body::Bool(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(Mismatch(key, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<int64_t>> Body::Signed(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<int64_t>();
  if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= INT64_MAX))
    return std::optional<int64_t>(v->get<int64_t>());
  if (auto n = text::ParseInt(json::ExactNumberText(*v))) return std::optional<int64_t>(*n);
  return Fail(Mismatch(key, "an integer"));
}

Result<std::optional<int64_t>> Body::Integral(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<int64_t>();
  auto n = json::NumberAsInt64(*v);
  if (!n) return Fail(Mismatch(key, "an integer"));
  return std::optional<int64_t>(*n);
}

Result<std::optional<uint64_t>> Body::Unsigned(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<uint64_t>();
  if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
  if (auto n = text::ParseUint(json::ExactNumberText(*v))) return std::optional<uint64_t>(*n);
  return Fail(Mismatch(key, "an unsigned integer"));
}

Result<std::optional<std::vector<std::string>>> Body::Strings(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(Mismatch(key, "a list of strings"));
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(Mismatch(key, "a list of strings"));
    items.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(items));
}

Result<std::optional<Body>> Body::Object(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<Body>();
  if (!v->is_object()) return Fail(Mismatch(key, "an object"));
  Body inner(*v);
  if (written_)
    if (auto it = written_->find(key); it != written_->end()) inner.written_ = *it;
  return std::optional<Body>(std::move(inner));
}

std::optional<Json> Body::Value(const char* key) const {
  const Json* v = find(key);
  return v ? std::optional<Json>(*v) : std::nullopt;
}

std::optional<Json> Body::Raw(const char* key) const {
  if (!find(key)) return std::nullopt;
  const Json& w = Written();
  auto it = w.find(key);
  if (it == w.end()) return std::nullopt;
  return *it;
}

}  // namespace vantri::caldrin::envelope
