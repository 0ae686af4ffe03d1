/*
 * Turns the store's operations into JSON requests to a REST vector service and its answers into
 * results. Nearly all of them go through PostJSON, which puts transport, status and parse failures
 * into one error form; Health sends its own GET. Search and QueryWithFilter share SearchRequest,
 * and the latter falls back to a wider search filtered here when the filtered request fails.
 * UpsertBatch is a loop over Add.
 */
#include "platform/vector/zivozezi.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace vantri::vector {

namespace {

constexpr std::chrono::seconds kTimeout{5};

}  // namespace

ZivozeziClient::ZivozeziClient(std::string url) : client_(http::ClientOptions{.timeout = kTimeout}) {
  if (url.empty()) url = kDefaultZivozeziURL;
  if (url.ends_with('/')) url.pop_back();
  base_url_ = std::move(url);
}

Result<Json> ZivozeziClient::PostJSON(const ctx::Context& c, const std::string& path, const Json& body,
                                      bool want_result) const {
  auto res = client_.Do(c, http::Request::JSON("POST", base_url_ + path, body));
  if (!res) return Fail(Wrap(fmt::format("zivozezi request {}: ", path), res.error()));
  // Success is status 200 and nothing else, so a 204 fails too. The reply body goes into the error
  // text.
  if (res->status != 200) return Fail(NewError(fmt::format("zivozezi status {}: {}", res->status, res->body)));
  // Writes stop here: their reply body is not parsed, so its content cannot make them fail.
  if (!want_result) return Json(nullptr);
  auto parsed = json::Parse(res->body);
  if (!parsed) return Fail(Wrap("parse turbovec response: ", parsed.error()));
  return std::move(*parsed);
}

Status ZivozeziClient::Add(const ctx::Context& c, const std::string& collection, const std::string& id,
                           std::span<const float> vector, PayloadRef payload) {
  if (collection.empty() || id.empty() || vector.empty()) {
    return Fail(NewError("collection/id/vector must not be empty"));
  }
  VT_CHECK(CheckFinite(vector, "vector"));
  Json body = {{"collection", collection}, {"id", id}, {"vector", VectorJson(vector)}, {"payload", PayloadJson(payload)}};
  VT_CHECK(PostJSON(c, "/v1/add", body, false));
  return {};
}

Status ZivozeziClient::Delete(const ctx::Context& c, const std::string& collection, const std::string& id) {
  if (collection.empty() || id.empty()) return Fail(NewError("collection/id must not be empty"));
  VT_CHECK(PostJSON(c, "/v1/delete", {{"collection", collection}, {"id", id}}, false));
  return {};
}

Result<std::vector<SearchHit>> ZivozeziClient::SearchRequest(const ctx::Context& c, const std::string& collection,
                                                             std::span<const float> query, int top_k,
                                                             const Filter* filter) const {
  Json body = {{"collection", collection}, {"query", VectorJson(query)}, {"topK", top_k}};
  // A null filter leaves the "filter" member out of the request; a non-null one is sent even if it
  // were empty, as {}.
  if (filter != nullptr) {
    Json f = Json::object();
    for (const auto& [k, v] : *filter) f[k] = v;
    body["filter"] = std::move(f);
  }
  VT_TRY(Json reply, PostJSON(c, "/v1/search", body, true));
  auto hits = DecodeHits(reply, "score");
  if (!hits) return Fail(Wrap("parse turbovec response: ", hits.error()));
  return hits;
}

Result<std::vector<SearchHit>> ZivozeziClient::Search(const ctx::Context& c, const std::string& collection,
                                                      std::span<const float> query, int top_k) {
  if (top_k <= 0) top_k = 10;
  auto hits = SearchRequest(c, collection, query, top_k, nullptr);
  if (!hits) return Fail(Wrap(fmt::format("zivozezi search {}: ", collection), hits.error()));
  // Equal scores keep the order the service gave. The list is not cut, so it can be longer than
  // top_k when the service sends more.
  std::stable_sort(hits->begin(), hits->end(), [](const SearchHit& a, const SearchHit& b) { return a.Score > b.Score; });
  return hits;
}

Result<std::vector<Hit>> ZivozeziClient::QueryWithFilter(const ctx::Context& c, const std::string& collection,
                                                         std::span<const float> query, int top_k,
                                                         const Filter& filter) {
  if (top_k <= 0) top_k = 10;
  if (filter.empty()) {
    VT_TRY(auto raw, Search(c, collection, query, top_k));
    return ToHits(std::move(raw), false);
  }
  auto filtered = SearchRequest(c, collection, query, top_k, &filter);
  // Filtered hits are passed on in the service's order, without the sorting that Search does.
  if (filtered) return ToHits(std::move(*filtered), false);
  log::Warn("zivozezi 原生 filter 失败，降级取回后过滤",
            {{"collection", collection}, {"error", ErrorText(filtered.error())}});
  // Reached after whatever failure of the filtered request, whose error is just logged. Four times
  // as many hits are fetched because the filter will drop some: top_k 2 asks for 8. Fewer than
  // top_k may still remain, and if this search fails too, its error is returned.
  VT_TRY(auto wide, Search(c, collection, query, top_k * 4));
  return FilterLocally(std::move(wide), filter, top_k);
}

Status ZivozeziClient::ClearCollection(const ctx::Context& c, const std::string& collection) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  VT_CHECK(PostJSON(c, "/v1/clear", {{"collection", collection}}, false));
  return {};
}

Status ZivozeziClient::UpsertBatch(const ctx::Context& c, const std::string& collection,
                                   const std::vector<Item>& items) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  // JSON has no form for NaN or infinity: such an item refuses the whole
  // batch before any of it is sent.
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = CheckFinite(items[i].Vector, "vector"); !st) {
      return Fail(Wrap(fmt::format("zivozezi batch item {}: ", i), st.error()));
    }
  }
  // One request per item, with no rollback: items before a failing one stay stored and those after
  // it are not sent. An empty id or vector is found here, by Add, and not in the check above. An
  // empty batch succeeds without a request.
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = Add(c, collection, items[i].ID, items[i].Vector, items[i].Payload); !st) {
      return Fail(Wrap(fmt::format("zivozezi batch item {}: ", i), st.error()));
    }
  }
  return {};
}

Status ZivozeziClient::DeleteByDoc(const ctx::Context& c, const std::string& collection, const std::string& doc_ref) {
  if (collection.empty() || doc_ref.empty()) return Fail(NewError("collection/docRef must not be empty"));
  if (auto r = PostJSON(c, "/v1/delete_by_doc", {{"collection", collection}, {"docRef", doc_ref}}, false); !r) {
    return Fail(Wrap(fmt::format("zivozezi delete_by_doc {}/{}（后端不支持按文档前缀删除）: ", collection, doc_ref),
                     r.error()));
  }
  return {};
}

Result<std::int64_t> ZivozeziClient::Count(const ctx::Context& c, const std::string& collection) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  // Puts the collection's name before the errors of the request and of the reply, so both kinds
  // read alike to the caller.
  auto fail = [&](Error e) { return Fail(Wrap(fmt::format("zivozezi count {}: ", collection), std::move(e))); };
  auto reply = PostJSON(c, "/v1/count", {{"collection", collection}}, true);
  if (!reply) return fail(reply.error());
  if (!reply->is_object()) return fail(Wrap("parse turbovec response: ", NewError("reply is not an object")));
  auto it = reply->find("count");
  // A reply without a count, or with null, means 0. A fraction such as 1.5 or a text is an error.
  if (it == reply->end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return fail(Wrap("parse turbovec response: ", NewError("\"count\" is not a whole number")));
  }
  return it->get<std::int64_t>();
}

Status ZivozeziClient::Health(const ctx::Context& c) {
  http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/health";
  auto res = client_.Do(c, req);
  if (!res) return Fail(Wrap("zivozezi health check: ", res.error()));
  if (res->status != 200) return Fail(NewError(fmt::format("zivozezi health status {}", res->status)));
  return {};
}

}  // namespace vantri::vector
