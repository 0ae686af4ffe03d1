/*
 * Converts partition records to JSON and back and maps the cache row onto its table. The writers
 * nest: a result uses those of its levels and its summary, and the summary those of its nodes and
 * edges. A stored result comes back through PartitionResultFromJson, which has to use the writers'
 * key names, because a key it does not find leaves the field at its default instead of failing.
 */
#include "products/brennic/analysis/models_partition.h"

#include <exception>

namespace vantri::brennic::analysis {

// Empty text is not valid JSON, so it is caught before the parser; malformed text comes back as
// the parser's error.
Result<Json> JSONValue(const JSON& text) {
  if (text.empty()) return Json(nullptr);
  return json::Parse(text);
}

const db::Table<PartitionCache>& DescribeTable(const PartitionCache*) {
  using R = PartitionCache;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The pointer argument only selects the overload.
  static const auto t = db::Table<R>(R::TableName())
                            .Column("id", &R::ID, {.size = 64, .primary_key = true, .json = "id"})
                            .Column("params", &R::Params, {.type = "jsonb", .json = "params"})
                            .Column("result", &R::Result, {.type = "jsonb", .json = "result"})
                            .Column("modularity", &R::Modularity, {.json = "modularity"})
                            .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

Json ToJson(const PartitionOptions& o) {
  return Json{{"levels", o.Levels}, {"min_community_size", o.MinCommunitySize}, {"parallel", o.Parallel}};
}

Json ToJson(const LevelStat& s) {
  return Json{{"level", s.Level}, {"communities", s.Communities}, {"modularity", s.Modularity}};
}

Json ToJson(const CommunityNode& n) {
  return Json{{"community_id", n.CommunityID}, {"size", n.Size}, {"top_labels", n.TopLabels}};
}

Json ToJson(const CommunityEdge& e) { return Json{{"from", e.From}, {"to", e.To}, {"weight", e.Weight}}; }

namespace {

template <class T>
Json ListOrNull(const std::optional<std::vector<T>>& items) {
  // An absent list becomes null and an empty one [], so the two stay apart in the stored text.
  if (!items) return nullptr;
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

Json ToJson(const SubgraphSummary& s) { return Json{{"nodes", ListOrNull(s.Nodes)}, {"edges", ListOrNull(s.Edges)}}; }

Json ToJson(const PartitionResult& r) {
  // Started as an object so that a result without nodes writes {} and not null; the array below
  // does the same for [].
  Json communities = Json::object();
  for (const auto& [id, c] : r.Communities) communities[id] = c;
  Json levels = Json::array();
  for (const auto& l : r.Levels) levels.push_back(ToJson(l));
  return Json{{"communities", std::move(communities)},
              {"modularity", r.Modularity},
              {"levels", std::move(levels)},
              {"compressed", ToJson(r.Compressed)}};
}

Result<Json> ToJson(const PartitionCache& row) {
  // Either text failing to parse fails the whole row, which is why this writer returns a Result.
  VT_TRY(auto params, JSONValue(row.Params));
  VT_TRY(auto result, JSONValue(row.Result));
  return Json{{"id", row.ID},
              {"params", std::move(params)},
              {"result", std::move(result)},
              {"modularity", row.Modularity},
              {"created_at", text::FormatRFC3339(row.CreatedAt)}};
}

namespace {

// nlohmann's typed reads throw on a wrong type; the caller turns that into
// an error value.
const Json* Field(const Json& j, const char* key) {
  // A missing key and an explicit null look the same to the readers. The pointer refers into j and
  // is valid only as long as j is.
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

PartitionResult ReadResult(const Json& j) {
  PartitionResult r;
  if (const Json* c = Field(j, "communities"))
    for (const auto& [id, n] : c->items()) r.Communities[id] = n.get<int64_t>();
  if (const Json* m = Field(j, "modularity")) r.Modularity = m->get<double>();
  if (const Json* levels = Field(j, "levels")) {
    for (const auto& l : *levels) {
      LevelStat s;
      if (const Json* v = Field(l, "level")) s.Level = v->get<int64_t>();
      if (const Json* v = Field(l, "communities")) s.Communities = v->get<int64_t>();
      if (const Json* v = Field(l, "modularity")) s.Modularity = v->get<double>();
      r.Levels.push_back(s);
    }
  }
  if (const Json* comp = Field(j, "compressed")) {
    if (const Json* nodes = Field(*comp, "nodes")) {
      // Created before the loop, so a stored [] comes back as an empty list and not as an absent
      // one.
      r.Compressed.Nodes.emplace();
      for (const auto& n : *nodes) {
        CommunityNode cn;
        if (const Json* v = Field(n, "community_id")) cn.CommunityID = v->get<std::string>();
        if (const Json* v = Field(n, "size")) cn.Size = v->get<int64_t>();
        if (const Json* v = Field(n, "top_labels")) cn.TopLabels = v->get<std::vector<std::string>>();
        r.Compressed.Nodes->push_back(std::move(cn));
      }
    }
    if (const Json* edges = Field(*comp, "edges")) {
      r.Compressed.Edges.emplace();
      for (const auto& e : *edges) {
        CommunityEdge ce;
        if (const Json* v = Field(e, "from")) ce.From = v->get<std::string>();
        if (const Json* v = Field(e, "to")) ce.To = v->get<std::string>();
        if (const Json* v = Field(e, "weight")) ce.Weight = v->get<int64_t>();
        r.Compressed.Edges->push_back(std::move(ce));
      }
    }
  }
  return r;
}

}  // namespace

Result<PartitionResult> PartitionResultFromJson(const Json& j) {
  // Without this check an array or a number would hold none of the keys and read as a valid, empty
  // result.
  if (!j.is_object()) return Fail(NewError("json: partition result is not an object"));
  try {
    return ReadResult(j);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("json: ") + e.what()));
  }
}

}  // namespace vantri::brennic::analysis
