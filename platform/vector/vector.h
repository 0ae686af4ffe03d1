// Vector store: embedding vectors with small JSON payloads in named
// collections, searched by cosine similarity. Three backends implement
// VectorStore: DiskVectorStore (disk_store.h), MilvusClient (milvus.h) and
// ZivozeziClient (zivozezi.h); NewVectorStore (factory.h) picks one.
//
// Payloads are shared, never copied: callers must not change a payload after
// handing it to a store, nor the payloads of the hits they get back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::vector {

// A payload object, or null when the vector has none.
using PayloadRef = std::shared_ptr<const Json>;
// Payload key -> required text; empty values are ignored.
using Filter = std::map<std::string, std::string>;

struct Item {
  std::string ID;
  std::vector<float> Vector;
  PayloadRef Payload;
};

struct SearchHit {
  std::string ID;
  float Score = 0;  // cosine similarity, -1..1, higher is nearer
  PayloadRef Payload;
};

struct Hit {
  std::string ID;
  float Score = 0;
  PayloadRef Payload;
  // The backend could not filter and the hit passed the filter after a wider
  // unfiltered search.
  bool FilterDegraded = false;
};

// Every operation takes the request context first; it bounds the HTTP
// requests of the remote backends. A topK of 0 or less means 10.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  virtual Status Add(const ctx::Context& c, const std::string& collection, const std::string& id,
                     std::span<const float> vector, PayloadRef payload) = 0;
  virtual Status ClearCollection(const ctx::Context& c, const std::string& collection) = 0;
  virtual Result<std::int64_t> Count(const ctx::Context& c, const std::string& collection) = 0;
  virtual Status Delete(const ctx::Context& c, const std::string& collection, const std::string& id) = 0;
  // Removes every vector of the collection that belongs to doc_ref (see
  // BelongsToDoc).
  virtual Status DeleteByDoc(const ctx::Context& c, const std::string& collection, const std::string& doc_ref) = 0;
  virtual Status Health(const ctx::Context& c) = 0;
  virtual Result<std::vector<Hit>> QueryWithFilter(const ctx::Context& c, const std::string& collection,
                                                   std::span<const float> query, int top_k,
                                                   const Filter& filter) = 0;
  virtual Result<std::vector<SearchHit>> Search(const ctx::Context& c, const std::string& collection,
                                                std::span<const float> query, int top_k) = 0;
  virtual Status UpsertBatch(const ctx::Context& c, const std::string& collection,
                             const std::vector<Item>& items) = 0;
};

// Cosine similarity in double precision; NaN when a is empty or the lengths
// differ, 0 when either vector is all zeros.
float CosineSimilarity(std::span<const float> a, std::span<const float> b);

// The text a payload value is compared as: texts unchanged, booleans
// true/false, numbers in shortest form with an exponent from 1e+06 up and
// below 1e-04, null or a missing value "<nil>", lists and objects as compact
// JSON.
std::string PayloadValueText(const Json* value);

// True when every non-empty filter value equals the payload's value text
// under its key. An empty filter passes every payload.
bool PayloadMatch(const Json* payload, const Filter& filter);

// True when the payload's "uri" is a text equal to doc_ref or continuing
// right after it with '#', '/', ':' or '?'.
bool BelongsToDoc(const Json* payload, std::string_view doc_ref);

// Refuses vectors with NaN or infinite components (JSON has no form for
// them): an INVALID_REQUEST error naming `what`, or success.
Status CheckFinite(std::span<const float> vector, std::string_view what);

// The batch checks shared by the backends that validate before writing:
// "item %d: id must not be empty", "item %d: vector must not be empty", then
// finite components; the first bad item decides.
Status ValidateItems(const std::vector<Item>& items);

// Decodes a remote backend's hit list: an array of objects with "id" (text),
// score_key (number) and "payload" (object or null); other members are
// ignored. The error says what is wrong, without a prefix.
Result<std::vector<SearchHit>> DecodeHits(const Json& hits, std::string_view score_key);

// Search hits as filter hits with the given FilterDegraded mark.
std::vector<Hit> ToHits(std::vector<SearchHit>&& hits, bool degraded);
// The local fallback after a failed filtered search: in order, the hits of a
// wider unfiltered search that pass the filter, marked degraded, at most top_k.
std::vector<Hit> FilterLocally(std::vector<SearchHit>&& hits, const Filter& filter, int top_k);

// The shortest decimal that reads back as the same 32-bit float, in the JSON
// writer's number form ("0.1", "1e-7").
std::string FloatText(float f);
// The vector as a JSON array, each component held as the double that the
// shortest 32-bit text reads as, so the JSON writer prints FloatText.
Json VectorJson(std::span<const float> vector);
// A payload as a JSON value (null when absent).
Json PayloadJson(const PayloadRef& payload);

}  // namespace vantri::vector
