// POST "/ontology/sql/translate" and "/ontology/sql/execute".
#include <chrono>
#include <limits>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/query/service.h"

namespace vantri::caldrin::query {
namespace {

namespace env = envelope;

// The defaults stand when a key is absent or null. The rewriter reads a limit of 0 as no request
// and applies its own default.
struct sqlBody {
  std::string sql;
  int limit = 0;
};

Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) + ": want " +
                                      std::string(want));
}

Result<sqlBody> readBody(const http::Context& c) {
  VT_TRY(Json j, env::DecodeBody(c));
  if (!j.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  sqlBody out;
  if (auto it = j.find("sql"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(bodyError("sql", "a string"));
    out.sql = it->get<std::string>();
  }
  if (auto it = j.find("limit"); it != j.end() && !it->is_null()) {
    // Tested first because is_number_integer is also true for unsigned values, and one above the
    // int64_t range would not survive the signed read. 5000000000 becomes 2147483647 rather than
    // wrapping.
    if (it->is_number_unsigned()) {
      out.limit = static_cast<int>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int>::max()));
    } else if (it->is_number_integer()) {
      out.limit = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
    } else {
      // Numbers with a fraction part land here, even 10.0.
      return Fail(bodyError("limit", "an integer"));
    }
  }
  return out;
}

}  // namespace

// Both handlers hold the service by shared_ptr, which keeps it alive as long as the routes.
void RegisterRoutes(http::RouterGroup& parent, std::shared_ptr<OntologySQLService> svc) {
  auto& g = parent.Group("");
  g.SetBodyLimit(maxJSONBodyBytes);
  g.POST("/ontology/sql/translate", [svc](http::Context& c) {
     auto body = readBody(c);
     if (!body) return env::Fail(c, body.error());
     // Translate takes no limit, so a limit in the body is only checked for its type.
     auto out = svc->Translate(c, body->sql, env::ActingUser(c, ""));
     if (!out) return env::Fail(c, out.error());
     env::Ok(c, Json{{"physical_sql", out->SQL},
                     {"args", out->Args.empty() ? Json(nullptr) : Json(out->Args)},
                     {"meta", ToJson(out->Meta)}});
   }).Blocking();
  g.POST("/ontology/sql/execute", [svc](http::Context& c) {
     auto body = readBody(c);
     if (!body) return env::Fail(c, body.error());
     // Started once the body is read. elapsed_ms is taken after the rows are converted, so it
     // covers translation, the security checks, the query, the overlay and that conversion.
     const auto started = std::chrono::steady_clock::now();
     auto out = svc->Execute(c, body->sql, env::ActingUser(c, ""), body->limit);
     if (!out) return env::Fail(c, out.error());
     auto& r = out->Result;
     // A missing row set is reported as null, an empty one as [].
     Json rows = nullptr;
     if (r.Rows) {
       rows = Json::array();
       rows.get_ref<Json::array_t&>().reserve(r.Rows->size());
       for (auto& row : *r.Rows) rows.push_back(Json(std::move(row)));
     }
     // Still correct after the loop: the moved-from rows stay in the vector, so its size is
     // unchanged.
     const size_t count = r.Rows ? r.Rows->size() : 0;
     Json data{{"columns", r.Columns},
               {"rows", std::move(rows)},
               {"edited_fields", r.EditedFields.empty() ? Json(nullptr) : Json(r.EditedFields)},
               {"row_count", count}};
     data["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started)
                              .count();
     data["meta"] = ToJson(out->Meta);
     env::Ok(c, std::move(data));
   }).Blocking();
}

}  // namespace vantri::caldrin::query
