/*
 * Answers two vector-database protocols from one in-memory map of collections. A registered route
 * leads to Impl::Serve, which records the request, lets a scripted reply win, and otherwise hands
 * the parsed body to Milvus or Service according to the flavor chosen at construction. Both rank
 * search hits through Ranked, and Milvus filters are first parsed into terms that an entry must
 * all satisfy. One mutex covers the collections, the records, the scripts and the refusal switch,
 * both for handlers and for the methods a test calls. These contents live in Impl, not in the HTTP
 * server, so they survive Stop and a new Start.
 */
#include "testing/fake_vector.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/vector/vector.h"

namespace vantri::testing {

namespace {

struct Entry {
  std::vector<float> vector;
  Json payload;  // null when none
};

struct Collection {
  // Set by the Milvus create route and checked on its inserts; it stays 0 for collections that the
  // service's add creates.
  size_t dim = 0;
  std::map<std::string, Entry> entries;
};

const Json* PayloadPtr(const Entry& e) { return e.payload.is_null() ? nullptr : &e.payload; }

// One element that is not a number rejects the whole array, while an empty array gives an empty
// vector, not nullopt.
std::optional<std::vector<float>> ReadVector(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<float> v;
  for (const auto& x : j) {
    if (!x.is_number()) return std::nullopt;
    v.push_back(static_cast<float>(x.get<double>()));
  }
  return v;
}

// One term of a Milvus filter expression as the client writes them.
struct Term {
  enum Kind { kIdIn, kEquals, kLike } kind;
  std::string key;
  // For kLike this still holds the trailing '%'; TermsMatch strips it.
  std::string value;
};

// Spacing must match exactly, since nothing skips blanks. For example, payload["k"] == "v" and id
// in ["a"] gives {kEquals, k, v} and {kIdIn, "", a}. The id list holds exactly one id: ["a","b"]
// fails at the comma.
class ExprParser {
 public:
  explicit ExprParser(std::string_view s) : s_(s) {}

  // Success means at least one term, because an empty expression already fails in ParseTerm. A
  // trailing " and " fails too, as another term must follow it.
  std::optional<std::vector<Term>> Parse() {
    std::vector<Term> terms;
    while (true) {
      auto t = ParseTerm();
      if (!t) return std::nullopt;
      terms.push_back(*t);
      if (pos_ == s_.size()) return terms;
      if (!Eat(" and ")) return std::nullopt;
    }
  }

 private:
  // Moves pos_ only on a match, so a caller can try the next alternative at the same place. pos_
  // never passes the end, which substr would answer by throwing.
  bool Eat(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  std::optional<std::string> String() {
    if (!Eat("\"")) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      char ch = s_[pos_++];
      if (ch == '"') return out;
      if (ch == '\\') {
        if (pos_ >= s_.size()) return std::nullopt;
        ch = s_[pos_++];
      }
      out.push_back(ch);
    }
    return std::nullopt;
  }
  std::optional<Term> ParseTerm() {
    if (Eat("id in [")) {
      auto v = String();
      if (!v || !Eat("]")) return std::nullopt;
      return Term{Term::kIdIn, "", *v};
    }
    if (!Eat("payload[")) return std::nullopt;
    auto key = String();
    if (!key || !Eat("] ")) return std::nullopt;
    Term::Kind kind;
    if (Eat("== ")) kind = Term::kEquals;
    else if (Eat("like ")) kind = Term::kLike;
    else return std::nullopt;
    auto v = String();
    if (!v) return std::nullopt;
    return Term{kind, *key, *v};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// An empty list matches every entry. A payload term fails when the payload is not an object, the
// key is absent or its value is not a string.
bool TermsMatch(const std::vector<Term>& terms, const std::string& id, const Entry& e) {
  for (const auto& t : terms) {
    if (t.kind == Term::kIdIn) {
      if (id != t.value) return false;
      continue;
    }
    const Json* got = nullptr;
    if (e.payload.is_object()) {
      auto it = e.payload.find(t.key);
      if (it != e.payload.end()) got = &*it;
    }
    if (t.kind == Term::kEquals) {
      if (got == nullptr || !got->is_string() || got->get<std::string>() != t.value) return false;
    } else {
      std::string prefix = t.value;
      // Only prefix patterns can match: "ab%" accepts "abc", "%" accepts any string value, and a
      // pattern without a final '%' accepts nothing.
      if (!prefix.ends_with('%')) return false;
      prefix.pop_back();
      if (got == nullptr || !got->is_string() || !got->get<std::string>().starts_with(prefix)) return false;
    }
  }
  return true;
}

// A null argument leaves "data" out of the reply, whereas an empty array is kept, so a query
// without hits still carries "data".
Json MilvusOK(Json data = nullptr) {
  Json out = {{"code", 0}};
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}
Json MilvusFail(int code, std::string message) { return {{"code", code}, {"message", std::move(message)}}; }

}  // namespace

struct FakeVectorServer::Impl {
  Flavor flavor;
  http::Router router;
  // Declared after the router it is built on, so it is destroyed first.
  std::unique_ptr<http::Server> server;

  mutable std::mutex mu;
  std::map<std::string, Collection> data;
  std::vector<CapturedRequest> requests;
  std::map<std::string, std::pair<int, std::string>> scripts;
  bool refuse_filters = false;

  // Scored, filtered entries, highest first, at most limit.
  template <class Pred>
  Json Ranked(const Collection& coll, const std::vector<float>& query, int limit, const char* score_key,
              Pred pass) {
    struct Scored {
      // Pointers into the collection's map avoid copying entries; they hold because Serve keeps
      // the mutex until the reply is built.
      const std::string* id;
      const Entry* e;
      float score;
    };
    std::vector<Scored> hits;
    for (const auto& [id, e] : coll.entries) {
      if (!pass(id, e)) continue;
      const float s = vector::CosineSimilarity(query, e.vector);
      // True only for NaN, which has no place in an ordering and would break what stable_sort
      // requires of its comparison.
      if (s != s) continue;
      hits.push_back({&id, &e, s});
    }
    // The map yields ids in ascending order and the sort is stable, so equal scores come out in id
    // order.
    std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    // A negative limit keeps all hits; testing it first keeps -1 from turning into a huge size_t.
    if (limit >= 0 && hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
    Json out = Json::array();
    for (const auto& h : hits) out.push_back({{"id", *h.id}, {score_key, h.score}, {"payload", h.e->payload}});
    return out;
  }

  // Milvus routes: the reply envelope of one request.
  Json Milvus(const std::string& path, const Json& body) {
    // Failures are told by the code inside the envelope; Serve sends it with HTTP status 200
    // either way.
    const std::string name = body.value("collectionName", "");
    auto it = data.find(name);
    if (path == "/v2/vectordb/collections/describe") {
      if (it == data.end()) return MilvusFail(100, "collection not found[collection=" + name + "]");
      return MilvusOK({{"collectionName", name}});
    }
    if (path == "/v2/vectordb/collections/create") {
      if (name.empty() || !body.contains("dimension")) return MilvusFail(1100, "invalid parameter");
      // Creating a name that exists keeps its entries and only sets the dimension.
      auto& coll = data[name];
      coll.dim = body["dimension"].get<size_t>();
      return MilvusOK();
    }
    if (path == "/v2/vectordb/collections/drop") {
      data.erase(name);
      return MilvusOK();
    }
    // The routes above handle an absent collection themselves; those below need one that exists.
    if (it == data.end()) return MilvusFail(100, "collection not found[collection=" + name + "]");
    auto& coll = it->second;
    if (path == "/v2/vectordb/collections/get_stats") {
      return MilvusOK({{"rowCount", coll.entries.size()}});
    }
    if (path == "/v2/vectordb/entities/insert") {
      // Rows are gathered before any is stored, so one bad row rejects the whole insert. With dim
      // 4, a row of 3 components fails and the valid rows before it are not kept.
      std::vector<std::pair<std::string, Entry>> rows;
      for (const auto& row : body.value("data", Json::array())) {
        auto v = ReadVector(row.value("vector", Json()));
        if (!row.contains("id") || !row["id"].is_string() || !v || v->size() != coll.dim) {
          return MilvusFail(1100, "invalid row");
        }
        rows.emplace_back(row["id"].get<std::string>(), Entry{*v, row.value("payload", Json())});
      }
      // A known id is overwritten. insertCount counts the rows sent, so two rows with the same id
      // report 2 but leave one entry.
      for (auto& [id, e] : rows) coll.entries[id] = std::move(e);
      return MilvusOK({{"insertCount", rows.size()}});
    }
    std::vector<Term> terms;
    if (body.contains("filter")) {
      // The parser only views the text; the temporary string lives until the end of this
      // statement, and the terms own copies.
      auto parsed = ExprParser(body["filter"].get<std::string>()).Parse();
      if (!parsed) return MilvusFail(1100, "invalid filter expression");
      terms = *parsed;
    }
    auto pass = [&](const std::string& id, const Entry& e) { return TermsMatch(terms, id, e); };
    if (path == "/v2/vectordb/entities/delete") {
      // No terms means no filter was sent, and the empty list would match, and so erase, every
      // entry.
      if (terms.empty()) return MilvusFail(1100, "filter required");
      std::erase_if(coll.entries, [&](const auto& kv) { return pass(kv.first, kv.second); });
      return MilvusOK();
    }
    if (path == "/v2/vectordb/entities/query") {
      Json rows = Json::array();
      const int limit = body.value("limit", 100);
      for (const auto& [id, e] : coll.entries) {
        // Checked before each row, so a limit of 0 returns none. Rows come in id order.
        if (static_cast<int>(rows.size()) >= limit) break;
        if (pass(id, e)) rows.push_back({{"id", id}, {"payload", e.payload}});
      }
      return MilvusOK(std::move(rows));
    }
    if (path == "/v2/vectordb/entities/search") {
      if (refuse_filters && body.contains("filter")) return MilvusFail(1100, "filter not supported");
      const auto& queries = body.value("data", Json::array());
      // Only the first query vector is searched; further ones are ignored.
      auto q = queries.empty() ? std::nullopt : ReadVector(queries[0]);
      if (!q) return MilvusFail(1100, "invalid search vector");
      return MilvusOK(Ranked(coll, *q, body.value("limit", 10), "distance", pass));
    }
    return MilvusFail(404, "no such path");
  }

  // Vector service routes: status and body of one request.
  std::pair<int, Json> Service(const std::string& path, const Json& body) {
    // An unknown collection is no error here: add creates it, count gives 0, search gives an empty
    // array and the deletions succeed.
    const std::string name = body.value("collection", "");
    if (path == "/v1/add") {
      auto v = ReadVector(body.value("vector", Json()));
      if (name.empty() || !body.contains("id") || !v) return {400, {{"error", "bad add"}}};
      data[name].entries[body["id"].get<std::string>()] = Entry{*v, body.value("payload", Json())};
      return {200, {{"ok", true}}};
    }
    if (path == "/v1/clear") {
      data.erase(name);
      return {200, {{"ok", true}}};
    }
    auto it = data.find(name);
    if (path == "/v1/count") return {200, {{"count", it == data.end() ? 0 : it->second.entries.size()}}};
    if (path == "/v1/delete") {
      if (it != data.end()) it->second.entries.erase(body.value("id", ""));
      return {200, {{"ok", true}}};
    }
    if (path == "/v1/delete_by_doc") {
      const std::string ref = body.value("docRef", "");
      if (it != data.end()) {
        std::erase_if(it->second.entries,
                      [&](const auto& kv) { return vector::BelongsToDoc(PayloadPtr(kv.second), ref); });
      }
      return {200, {{"ok", true}}};
    }
    if (path == "/v1/search") {
      auto q = ReadVector(body.value("query", Json()));
      if (!q) return {400, {{"error", "bad query"}}};
      vector::Filter filter;
      if (body.contains("filter")) {
        if (refuse_filters) return {400, {{"error", "filter not supported"}}};
        for (const auto& [k, v] : body["filter"].items()) filter[k] = v.is_string() ? v.get<std::string>() : "";
      }
      // Comes after the checks of query and filter, so a bad request gets 400 even when the
      // collection does not exist.
      if (it == data.end()) return {200, Json::array()};
      return {200, Ranked(it->second, *q, body.value("topK", 10), "score", [&](const std::string&, const Entry& e) {
                 return vector::PayloadMatch(PayloadPtr(e), filter);
               })};
    }
    return {404, {{"error", "no such path"}}};
  }

  void Serve(http::Context& c) {
    const std::string path = c.Path();
    auto body = json::Parse(c.Body());
    // Held to the end of the request, so requests are handled one at a time and Milvus and Service
    // can use the collections without locking. The mutex is not recursive, so they must not lock
    // it again.
    std::lock_guard lock(mu);
    // Recorded before the script lookup, so scripted requests are captured as well.
    requests.push_back({c.Method(), path, body ? *body : Json(nullptr)});
    // A script wins over the health routes and the body check, and leaves the collections
    // untouched.
    if (auto s = scripts.find(path); s != scripts.end()) {
      c.Data(s->second.first, "application/json", s->second.second);
      return;
    }
    if (flavor == Flavor::kMilvus) {
      if (path == "/healthz") return c.String(200, "OK");
      if (!body || !body->is_object()) return c.JSON(200, MilvusFail(1800, "invalid request body"));
      return c.JSON(200, Milvus(path, *body));
    }
    if (path == "/health") return c.String(200, "ok");
    if (!body || !body->is_object()) return c.JSON(400, Json{{"error", "invalid JSON"}});
    auto [status, reply] = Service(path, *body);
    c.JSON(status, reply);
  }
};

FakeVectorServer::FakeVectorServer(Flavor flavor) : impl_(std::make_unique<Impl>()) {
  impl_->flavor = flavor;
  // 256 << 20 is 268,435,456 bytes, or 256 MiB.
  impl_->router.SetBodyLimit(size_t{256} << 20);
  // The raw pointer is enough, as the router that keeps this handler is itself part of the Impl.
  auto serve = [impl = impl_.get()](http::Context& c) { impl->Serve(c); };
  if (flavor == Flavor::kMilvus) {
    impl_->router.GET("/healthz", serve);
    for (const char* p : {"/v2/vectordb/collections/describe", "/v2/vectordb/collections/create",
                          "/v2/vectordb/collections/drop", "/v2/vectordb/collections/get_stats",
                          "/v2/vectordb/entities/insert", "/v2/vectordb/entities/delete",
                          "/v2/vectordb/entities/query", "/v2/vectordb/entities/search"}) {
      impl_->router.POST(p, serve);
    }
  } else {
    impl_->router.GET("/health", serve);
    for (const char* p : {"/v1/add", "/v1/delete", "/v1/search", "/v1/clear", "/v1/delete_by_doc", "/v1/count"}) {
      impl_->router.POST(p, serve);
    }
  }
}

// The server must stop before the Impl that its handlers use is destroyed.
FakeVectorServer::~FakeVectorServer() { Stop(); }

Status FakeVectorServer::Start() {
  // Port 0 lets the system choose a free port, so URL must be read again after a restart.
  impl_->server = std::make_unique<http::Server>(impl_->router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
  return impl_->server->Start();
}

void FakeVectorServer::Stop() {
  if (impl_->server) {
    (void)impl_->server->Stop();
    impl_->server.reset();
  }
}

// Needs a running server: there is none to ask before Start or after Stop.
std::string FakeVectorServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->server->Port()); }

// Has an effect only for paths registered in the constructor, since others never reach Serve. It
// stays until Unscript or a newer script for the path.
void FakeVectorServer::Script(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = {status, std::move(body)};
}

void FakeVectorServer::Unscript(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.erase(path);
}

void FakeVectorServer::RefuseFilters(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_filters = refuse;
}

std::vector<CapturedRequest> FakeVectorServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<CapturedRequest> FakeVectorServer::Requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CapturedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeVectorServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::int64_t FakeVectorServer::Size(const std::string& collection) const {
  std::lock_guard lock(impl_->mu);
  // A lookup with [] would create the collection merely by asking.
  auto it = impl_->data.find(collection);
  return it == impl_->data.end() ? 0 : static_cast<std::int64_t>(it->second.entries.size());
}

bool FakeVectorServer::Has(const std::string& collection, const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->data.find(collection);
  return it != impl_->data.end() && it->second.entries.contains(id);
}

}  // namespace vantri::testing
