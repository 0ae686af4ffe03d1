#include "products/caldrin/envelope/envelope.h"

#include <any>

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

Result<uint64_t> PathUint(const http::Context& c, std::string_view name) {
  const std::string v = c.Param(name);
  if (v.empty()) return Fail(ierr::NewInvalidRequestError("missing path parameter " + std::string(name)));
  auto n = text::ParseUint(v);
  if (!n) return Fail(ierr::NewInvalidRequestError("invalid number: " + v));
  return *n;
}

Result<Body> Body::Read(const http::Context& c) {
  VT_TRY(Json j, DecodeBody(c));
  if (!j.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  return Body(std::move(j));
}

Result<std::optional<std::string>> Body::Optional(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) +
                                             ": want a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> Body::Text(const char* key) const {
  VT_TRY(auto v, Optional(key));
  return v ? *v : std::string();
}

std::optional<Json> Body::Value(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace vantri::caldrin::envelope
