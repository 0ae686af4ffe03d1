/*
 * Builds the JSON answers of the routes and writes them to the request's context. The functions
 * whose body carries a trace_id assemble a Json object and pass it to write, except OkWritten,
 * which splices ready JSON text into the same layout. DataOk and CodeError call c.JSON themselves,
 * so their bodies have no trace_id.
 */
#include "products/ostrel/envelope/envelope.h"

#include "platform/ierr/ierr.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::envelope {
namespace {

// The keys come out in alphabetical order, trace_id last.
void write(http::Context& c, int status, Json body) {
  body["trace_id"] = util::NewUUID();
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.JSON(status, body);
}

}  // namespace

void Ok(http::Context& c, Json data) {
  write(c, 200, Json{{"code", 0}, {"data", std::move(data)}, {"message", "ok"}});
}

void OkWritten(http::Context& c, std::string_view data_json) {
  std::string body;
  // 96 covers the 83 bytes around the data: 17 before it, 27 up to the trace id, 38 for the quoted
  // UUID and 1 for the closing brace.
  body.reserve(data_json.size() + 96);
  body += R"({"code":0,"data":)";
  // The text goes in unparsed, so it must be one complete JSON value; an empty one would leave the
  // body invalid.
  body += data_json;
  body += R"(,"message":"ok","trace_id":)";
  json::AppendString(body, util::NewUUID());
  body += '}';
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.Data(200, http::kContentTypeJSON, std::move(body));
}

void Ok(http::Context& c, Json data, std::string_view message) {
  write(c, 200, Json{{"code", 0}, {"data", std::move(data)}, {"message", message}});
}

void Created(http::Context& c, Json data) {
  write(c, 201, Json{{"code", 0}, {"data", std::move(data)}, {"message", "created"}});
}

void Fail(http::Context& c, const Error& err) {
  // A null err casts to null as well and ends in the 500 below as "unknown error".
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    write(c, q->Status, Json{{"code", q->Status}, {"error_code", q->Code}, {"message", q->Detail}});
    return;
  }
  write(c, 500, Json{{"code", 500}, {"message", err ? err->Error() : std::string("unknown error")}});
}

void InvalidRequest(http::Context& c, std::string detail) {
  Fail(c, ierr::New(ierr::ErrInvalidRequest, std::move(detail)));
}

void DataOk(http::Context& c, Json data) { c.JSON(200, Json{{"code", 0}, {"data", std::move(data)}}); }

void CodeError(http::Context& c, const Error& err) {
  if (auto q = ierr::AsQuendel(err)) return c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", ErrorText(err)}});
}

}  // namespace vantri::ostrel::envelope
