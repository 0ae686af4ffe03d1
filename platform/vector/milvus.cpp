/*
 * Maps the vector store operations onto JSON POST requests and turns the replies into hits, counts
 * or errors. Data calls pass through PostJSON, which judges success by the envelope's code; the
 * health check is a plain GET judged by its HTTP status. Writes check their input first, then make
 * sure the collection exists, then insert. Both searches share SearchRaw, while DeleteByDoc
 * combines one row query with single deletes.
 */
#include "platform/vector/milvus.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace vantri::vector {

namespace {

constexpr std::chrono::seconds kTimeout{5};
constexpr int kDeleteByDocLimit = 16384;

// A missing payload is still sent, as JSON null, so each row carries the same three keys.
Json Row(const std::string& id, std::span<const float> vector, const PayloadRef& payload) {
  Json row = Json::object();
  row["id"] = id;
  row["vector"] = VectorJson(vector);
  row["payload"] = PayloadJson(payload);
  return row;
}

}  // namespace

MilvusClient::MilvusClient(std::string base_url)
    : base_url_(std::move(base_url)), client_(http::ClientOptions{.timeout = kTimeout}) {}

std::shared_ptr<MilvusClient> NewMilvusClient(std::string address) {
  if (address.empty()) address = "localhost:9091";
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "http://" + address;
  if (address.ends_with('/')) address.pop_back();
  return std::make_shared<MilvusClient>(std::move(address));
}

std::string MilvusEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A single pass over the input keeps the added backslashes from being escaped a second time:
    // a"b\c becomes a\"b\\c.
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else out.push_back(ch);
  }
  return out;
}

// An empty value puts no condition on its key: a=1 with b empty gives payload["a"] == "1". If no
// value is set the result is an empty string, which QueryWithFilter takes as "no filter".
std::string MilvusFilterExpr(const Filter& filter) {
  std::string out;
  for (const auto& [key, value] : filter) {
    if (value.empty()) continue;
    if (!out.empty()) out += " and ";
    out += fmt::format("payload[\"{}\"] == \"{}\"", key, MilvusEscape(value));
  }
  return out;
}

// The HTTP status does not decide the outcome. The body is parsed whatever the status, which only
// appears in the "not json" errors. A 500 reply holding code 1100 therefore surfaces as an API
// error, and a plain-text 404 page as a parse error.
Result<Json> MilvusClient::PostJSON(const ctx::Context& c, const std::string& path, const Json& body) const {
  auto res = client_.Do(c, http::Request::JSON("POST", base_url_ + path, body));
  if (!res) return Fail(Wrap(fmt::format("milvus request {}: ", path), res.error()));
  auto env = json::Parse(res->body);
  if (!env) return Fail(Wrap(fmt::format("milvus response not json (status {}): ", res->status), env.error()));
  if (!env->is_object()) {
    return Fail(Wrap(fmt::format("milvus response not json (status {}): ", res->status),
                     NewError("reply is not a JSON object")));
  }
  std::int64_t code = 0;
  // A missing or null code counts as 0, which is success. Other types are refused before the
  // conversion, since a fraction such as 0.5 would be cut to 0 and pass as success.
  if (auto it = env->find("code"); it != env->end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return Fail(Wrap(fmt::format("milvus response not json (status {}): ", res->status),
                       NewError("\"code\" is not a whole number")));
    }
    code = it->get<std::int64_t>();
  }
  if (code != 0) {
    std::string message;
    // A message that is absent or not a string leaves the text after the colon empty; the code is
    // still reported.
    if (auto it = env->find("message"); it != env->end() && it->is_string()) message = it->get<std::string>();
    return Fail(NewError(fmt::format("milvus api error (code {}): {}", code, message)));
  }
  auto it = env->find("data");
  return it == env->end() ? Json(nullptr) : *it;
}

// Any failed describe, not just one for an unknown collection, leads to the create request, and it
// is the error of that request that callers see. dim is used only when creating.
Status MilvusClient::EnsureCollection(const ctx::Context& c, const std::string& collection, size_t dim) const {
  if (PostJSON(c, "/v2/vectordb/collections/describe", {{"collectionName", collection}})) return {};
  Json fields = Json::array();
  fields.push_back({{"fieldName", "id"},
                    {"dataType", "VarChar"},
                    {"isPrimary", true},
                    {"elementTypeParams", {{"max_length", 1024}}}});
  fields.push_back({{"fieldName", "vector"}, {"dataType", "FloatVector"}, {"elementTypeParams", {{"dim", dim}}}});
  fields.push_back({{"fieldName", "payload"}, {"dataType", "JSON"}});
  Json body = {{"collectionName", collection},
               {"dimension", dim},
               {"metricType", "COSINE"},
               {"primaryFieldName", "id"},
               {"vectorFieldName", "vector"},
               {"fields", std::move(fields)}};
  if (auto r = PostJSON(c, "/v2/vectordb/collections/create", body); !r) {
    return Fail(Wrap(fmt::format("create milvus collection {}: ", collection), r.error()));
  }
  return {};
}

Status MilvusClient::Add(const ctx::Context& c, const std::string& collection, const std::string& id,
                         std::span<const float> vector, PayloadRef payload) {
  // Refused before any request goes out. The vector may not be empty because its size becomes the
  // dimension of a newly created collection.
  if (collection.empty() || id.empty() || vector.empty()) {
    return Fail(NewError("collection/id/vector must not be empty"));
  }
  // NaN and infinity have no JSON form, so they must be stopped before the row is built.
  VT_CHECK(CheckFinite(vector, "vector"));
  VT_CHECK(EnsureCollection(c, collection, vector.size()));
  Json body = {{"collectionName", collection}, {"data", Json::array({Row(id, vector, payload)})}};
  if (auto r = PostJSON(c, "/v2/vectordb/entities/insert", body); !r) {
    return Fail(Wrap(fmt::format("milvus insert {}/{}: ", collection, id), r.error()));
  }
  return {};
}

Status MilvusClient::UpsertBatch(const ctx::Context& c, const std::string& collection,
                                 const std::vector<Item>& items) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  // An empty batch succeeds without any request, but only after the name check, so a missing
  // collection name is an error even with no items. This return also keeps items.front() below
  // valid.
  if (items.empty()) return {};
  VT_CHECK(ValidateItems(items));
  // The first item's vector gives the dimension for a new collection; ValidateItems has already
  // made sure it is not empty.
  VT_CHECK(EnsureCollection(c, collection, items.front().Vector.size()));
  Json rows = Json::array();
  for (const auto& item : items) rows.push_back(Row(item.ID, item.Vector, item.Payload));
  Json body = {{"collectionName", collection}, {"data", std::move(rows)}};
  if (auto r = PostJSON(c, "/v2/vectordb/entities/insert", body); !r) {
    return Fail(Wrap(fmt::format("milvus batch insert {} ({} items): ", collection, items.size()), r.error()));
  }
  return {};
}

Status MilvusClient::Delete(const ctx::Context& c, const std::string& collection, const std::string& id) {
  if (collection.empty() || id.empty()) return Fail(NewError("collection/id must not be empty"));
  // Escaping keeps a quote inside the id from ending the string early: we"ird\id is sent as id in
  // ["we\"ird\\id"].
  Json body = {{"collectionName", collection}, {"filter", fmt::format("id in [\"{}\"]", MilvusEscape(id))}};
  if (auto r = PostJSON(c, "/v2/vectordb/entities/delete", body); !r) {
    return Fail(Wrap(fmt::format("milvus delete {}/{}: ", collection, id), r.error()));
  }
  return {};
}

// Only an empty name fails. The outcome of the drop is discarded, so success here does not prove
// that the collection is gone.
Status MilvusClient::ClearCollection(const ctx::Context& c, const std::string& collection) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  // A collection that is already gone (or a server that is down) is no error.
  (void)PostJSON(c, "/v2/vectordb/collections/drop", {{"collectionName", collection}});
  return {};
}

// Absent data means no rows. Data of another type, or a single row that is not an object, fails
// the whole query, so callers receive objects only.
Result<std::vector<Json>> MilvusClient::QueryRows(const ctx::Context& c, const std::string& collection,
                                                  const std::string& filter_expr,
                                                  const std::vector<std::string>& fields, int limit) const {
  Json body = {{"collectionName", collection}, {"filter", filter_expr}, {"outputFields", fields}, {"limit", limit}};
  VT_TRY(Json data, PostJSON(c, "/v2/vectordb/entities/query", body));
  std::vector<Json> rows;
  if (data.is_null()) return rows;
  if (!data.is_array()) return Fail(Wrap("parse milvus query result: ", NewError("\"data\" is not an array")));
  for (auto& row : data) {
    if (!row.is_object()) return Fail(Wrap("parse milvus query result: ", NewError("row is not an object")));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Works in two stages: the server narrows the rows by text prefix, then BelongsToDoc decides on
// each one, because the prefix doc/12 also matches doc/120?c=1. A failed query fails the call.
Status MilvusClient::DeleteByDoc(const ctx::Context& c, const std::string& collection, const std::string& doc_ref) {
  if (collection.empty() || doc_ref.empty()) return Fail(NewError("collection/docRef must not be empty"));
  const std::string expr = fmt::format("payload[\"uri\"] like \"{}%\"", MilvusEscape(doc_ref));
  auto rows = QueryRows(c, collection, expr, {"id", "payload"}, kDeleteByDocLimit);
  if (!rows) {
    return Fail(Wrap(fmt::format("milvus query ids for DeleteByDoc {}/{}: ", collection, doc_ref), rows.error()));
  }
  for (const auto& row : *rows) {
    auto id = row.find("id");
    // Without a string id there is nothing to address the delete with, so the row is passed over.
    if (id == row.end() || !id->is_string()) continue;
    auto payload = row.find("payload");
    if (payload == row.end() || !BelongsToDoc(&*payload, doc_ref)) continue;
    // One failed delete must not keep the remaining rows from being tried, so it is logged and the
    // method still returns success.
    if (auto st = Delete(c, collection, id->get<std::string>()); !st) {
      log::Warn("DeleteByDoc 删除向量失败",
                {{"collection", collection}, {"id", id->get<std::string>()}, {"error", ErrorText(st.error())}});
    }
  }
  return {};
}

// Sends limit as given, so callers replace zero or negative values first. An empty filter_expr
// leaves the "filter" key out of the body altogether.
Result<std::vector<SearchHit>> MilvusClient::SearchRaw(const ctx::Context& c, const std::string& collection,
                                                       std::span<const float> query, int limit,
                                                       const std::string& filter_expr) const {
  Json body = {{"collectionName", collection},
               {"data", Json::array({VectorJson(query)})},
               {"limit", limit},
               {"outputFields", {"id", "payload"}},
               {"searchParams", {{"metricType", "COSINE"}, {"params", Json::object()}}}};
  if (!filter_expr.empty()) body["filter"] = filter_expr;
  auto data = PostJSON(c, "/v2/vectordb/entities/search", body);
  if (!data) return Fail(Wrap(fmt::format("milvus search {}: ", collection), data.error()));
  if (data->is_null()) return std::vector<SearchHit>{};
  // Under the cosine metric the server's "distance" is a similarity, 1 for the same direction, so
  // it becomes the score unchanged.
  auto hits = DecodeHits(*data, "distance");
  if (!hits) return Fail(Wrap("parse milvus search result: ", hits.error()));
  return hits;
}

Result<std::vector<SearchHit>> MilvusClient::Search(const ctx::Context& c, const std::string& collection,
                                                    std::span<const float> query, int top_k) {
  if (top_k <= 0) top_k = 10;
  return SearchRaw(c, collection, query, top_k, "");
}

// Tries the server's own filter first. If that request fails for whatever reason, it logs a
// warning, fetches a wider unfiltered list and filters it here. Hits from the second path carry
// the degraded flag, so callers can tell that the filter saw only part of the collection.
Result<std::vector<Hit>> MilvusClient::QueryWithFilter(const ctx::Context& c, const std::string& collection,
                                                       std::span<const float> query, int top_k,
                                                       const Filter& filter) {
  if (top_k <= 0) top_k = 10;
  const std::string expr = MilvusFilterExpr(filter);
  if (expr.empty()) {
    VT_TRY(auto raw, SearchRaw(c, collection, query, top_k, ""));
    return ToHits(std::move(raw), false);
  }
  auto filtered = SearchRaw(c, collection, query, top_k, expr);
  if (filtered) return ToHits(std::move(*filtered), false);
  log::Warn("QueryWithFilter 原生 filter 失败，降级取回后过滤",
            {{"collection", collection}, {"error", ErrorText(filtered.error())}});
  // Local filtering drops candidates, hence the wider fetch: top_k 2 asks for 8. Fewer than top_k
  // hits may still remain. If this search fails too, its error is the one returned.
  VT_TRY(auto wide, SearchRaw(c, collection, query, top_k * 4, ""));
  return FilterLocally(std::move(wide), filter, top_k);
}

Result<std::int64_t> MilvusClient::Count(const ctx::Context& c, const std::string& collection) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  auto data = PostJSON(c, "/v2/vectordb/collections/get_stats", {{"collectionName", collection}});
  if (!data) return Fail(Wrap(fmt::format("milvus get_stats {}: ", collection), data.error()));
  // Absent statistics, here or for rowCount below, read as zero rows, whereas a value of the wrong
  // type is an error.
  if (data->is_null()) return 0;
  if (!data->is_object()) return Fail(Wrap("parse milvus get_stats result: ", NewError("\"data\" is not an object")));
  auto it = data->find("rowCount");
  if (it == data->end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return Fail(Wrap("parse milvus get_stats result: ", NewError("\"rowCount\" is not a whole number")));
  }
  return it->get<std::int64_t>();
}

// Goes around PostJSON because the reply body plays no part: exactly 200 passes, and other codes
// fail, even a 204.
Status MilvusClient::Health(const ctx::Context& c) {
  http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/healthz";
  auto res = client_.Do(c, req);
  if (!res) return Fail(Wrap("milvus health check: ", res.error()));
  if (res->status != 200) return Fail(NewError(fmt::format("milvus health check status {}", res->status)));
  return {};
}

}  // namespace vantri::vector
