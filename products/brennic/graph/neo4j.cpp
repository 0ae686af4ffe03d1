/*
 * Keeps the property graph in a Neo4j database by sending Cypher statements over Bolt and decoding
 * the returned nodes and relationships into graph records. Public operations call private helpers
 * that take an optional transaction: given one, a helper joins it, otherwise Exec opens a session
 * for the single statement. MergeNode and SetNodeProperty use this to run several helpers as one
 * unit, committing or rolling back themselves. Write operations advance a shared atomic revision
 * when they end, also on failure. Property maps travel as one JSON text, since Neo4j properties
 * cannot hold nested maps.
 */
#include "products/brennic/graph/neo4j.h"

#include <atomic>
#include <unordered_set>

#include "platform/crypto/hex.h"
#include "platform/util/uuid.h"

namespace vantri::brennic::graph {
namespace {

using bolt::AccessMode;

ierr::QErr Persist(std::string detail) { return ierr::New(ErrPersistence, std::move(detail)); }

// Six bytes give 12 hex digits. They come before the version and variant bits of a version 4 UUID,
// so all 48 bits are random.
std::string randomUID() {
  auto id = util::NewUUIDv4();
  return crypto::EncodeHex(std::span(id).first(6));
}

std::string FormatTime(Time t) { return text::FormatRFC3339Fixed(t, 0); }

// A missing property and one that is not a string both read as "", so callers cannot tell these
// from a stored empty text.
std::string strProp(const bolt::Map& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return "";
  const auto* s = it->second.Get<std::string>();
  return s ? *s : "";
}

// An absent or unreadable time becomes the zero time instead of failing the record. upsertNode
// treats a zero creation time as unset and replaces it with the current one.
Time parseTimeProp(const bolt::Map& props, const std::string& key) {
  std::string s = strProp(props, key);
  if (s.empty()) return Time{};
  auto t = text::ParseRFC3339(s);
  return t ? *t : Time{};
}

// An empty text and a JSON null both mean no map. Text that does not parse, or that holds
// something else such as an array, fails with `failure` in front of the cause, so the message
// tells nodes from edges.
Result<Json> DecodeProperties(const bolt::Map& props, std::string_view failure) {
  std::string raw = strProp(props, "properties");
  if (raw.empty()) return Json();
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(Persist(std::string(failure) + parsed.error()->Error()));
  if (parsed->is_null()) return Json();
  if (!parsed->is_object()) {
    return Fail(Persist(std::string(failure) + "json: cannot read " + std::string(parsed->type_name()) +
                        " as a property map"));
  }
  return std::move(*parsed);
}

// Only the property map can make this fail; missing texts and times fall back to empty values.
Result<GraphNode> decodeNode(const bolt::Map& props) {
  GraphNode n;
  n.ID = strProp(props, "id");
  n.Type = strProp(props, "type");
  n.Label = strProp(props, "label");
  VT_TRY(n.Properties, DecodeProperties(props, "Neo4j 节点属性反序列化失败: "));
  n.CreatedAt = parseTimeProp(props, "created_at");
  n.UpdatedAt = parseTimeProp(props, "updated_at");
  return n;
}

Result<GraphEdge> decodeEdge(const bolt::Map& props) {
  GraphEdge e;
  e.ID = strProp(props, "id");
  e.Type = strProp(props, "type");
  e.SourceID = strProp(props, "src_node");
  e.TargetID = strProp(props, "tgt_node");
  e.Direction = strProp(props, "direction");
  // A relationship stored without a direction is read as directed, the same default that
  // upsertEdge applies when writing.
  if (e.Direction.empty()) e.Direction = kDirected;
  VT_TRY(e.Properties, DecodeProperties(props, "Neo4j 边属性反序列化失败: "));
  e.DataSourceID = strProp(props, "data_source_id");
  e.CreatedAt = parseTimeProp(props, "created_at");
  return e;
}

// How a statement's two kinds of failure are reported.
struct Texts {
  std::string_view run;
  std::string_view read;
};
constexpr Texts kQuery{"Neo4j 查询失败: ", "Neo4j 查询读取失败: "};
constexpr Texts kDeleteNodeTexts{"Neo4j 删除节点失败: ", "Neo4j 删除节点读取失败: "};
constexpr Texts kDeleteEdgeTexts{"Neo4j 删除边失败: ", "Neo4j 删除边读取失败: "};
constexpr Texts kAdjacentTexts{"Neo4j 邻居查询失败: ", "Neo4j 邻居查询读取失败: "};
constexpr Texts kIncidentTexts{"Neo4j 关联边查询失败: ", "Neo4j 关联边查询读取失败: "};
constexpr Texts kListNodesTexts{"Neo4j 枚举节点失败: ", "Neo4j 枚举节点读取失败: "};
constexpr Texts kListEdgesTexts{"Neo4j 枚举边失败: ", "Neo4j 枚举边读取失败: "};


// Holds the driver, the logger and the revision, and caches no graph data, so each read goes to
// the server.
class Neo4jGraphStore final : public GraphStore {
 public:
  Neo4jGraphStore(bolt::Driver driver, Logger log) : driver_(std::move(driver)), logger_(std::move(log)) {}

  Status Close() override { return driver_.Close(); }
  GraphCount Count(const ctx::Context& c) override;
  // A null transaction lets the helper use a session of its own; mergeIn calls the same helpers
  // with its open transaction.
  Status DeleteEdge(const ctx::Context& c, const std::string& id) override { return deleteEdge(c, nullptr, id); }
  Status DeleteNode(const ctx::Context& c, const std::string& id) override { return deleteNode(c, nullptr, id); }
  // Nothing is buffered on this side: a write has reached the server before its call returns.
  Status Flush(const ctx::Context&) override { return {}; }
  Result<GraphEdge> GetEdge(const ctx::Context& c, const std::string& id) override;
  Result<std::vector<GraphNode>> GetNeighbors(const ctx::Context& c, const std::string& id, int depth) override;
  Result<std::vector<GraphEdge>> GetNeighborsWithEdges(const ctx::Context& c, const std::string& id) override {
    return neighborsWithEdges(c, nullptr, id);
  }
  Result<GraphNode> GetNode(const ctx::Context& c, const std::string& id) override { return getNode(c, nullptr, id); }
  Status Health(const ctx::Context& c) override { return driver_.VerifyConnectivity(c); }
  Result<std::vector<GraphEdge>> ListEdges(const ctx::Context& c) override;
  Result<std::vector<GraphNode>> ListNodes(const ctx::Context& c) override;
  Status MergeNode(const ctx::Context& c, const std::string& primary_id,
                   const std::vector<std::string>& secondary_ids) override;
  Result<GraphStats> Stats(const ctx::Context& c) override { return StatsOfListings(*this, c); }
  Result<Subgraph> SubgraphFilter(const ctx::Context& c, const SubgraphFilterOptions& options) override {
    return SubgraphOfListings(*this, c, options);
  }
  Status UpsertEdge(const ctx::Context& c, GraphEdge edge) override { return upsertEdge(c, nullptr, std::move(edge)); }
  Status UpsertNode(const ctx::Context& c, GraphNode node) override { return upsertNode(c, nullptr, std::move(node)); }
  Status SetNodeProperty(const ctx::Context& c, const std::string& id, const std::string& key, Json value) override;
  std::uint64_t Revision() const override { return revision_.load(); }

 private:
  // Advances the revision when a write operation ends, whatever its outcome.
  struct WriteMark {
    // The work happens in the destructor, so every return path counts, errors included. Nested
    // writes count again: a successful SetNodeProperty adds one for itself and one for the
    // upsertNode inside it. Callers may therefore rely on the number changing, not on the size of
    // the step.
    std::atomic<std::uint64_t>& rev;
    ~WriteMark() { rev.fetch_add(1); }
  };

  // Runs one statement and reads all its records: in `tx` when given, else
  // as an auto-commit transaction in a session of its own.
  Result<std::vector<bolt::Record>> Exec(const ctx::Context& c, bolt::Transaction* tx, AccessMode mode,
                                         std::string_view query, const bolt::Map& params, Texts texts);
  Result<std::optional<bolt::Value>> queryScalar(const ctx::Context& c, bolt::Transaction* tx, AccessMode mode,
                                                 std::string_view query, const bolt::Map& params);

  Result<GraphNode> getNode(const ctx::Context& c, bolt::Transaction* tx, const std::string& id);
  Status upsertNode(const ctx::Context& c, bolt::Transaction* tx, GraphNode node);
  Status deleteNode(const ctx::Context& c, bolt::Transaction* tx, const std::string& id);
  Status upsertEdge(const ctx::Context& c, bolt::Transaction* tx, GraphEdge edge);
  Status writeEdge(const ctx::Context& c, bolt::Transaction* tx, const std::string& rel_type,
                   const bolt::Map& params);
  Status deleteEdge(const ctx::Context& c, bolt::Transaction* tx, const std::string& id);
  Result<std::vector<GraphEdge>> neighborsWithEdges(const ctx::Context& c, bolt::Transaction* tx,
                                                    const std::string& id);
  Result<std::vector<std::string>> adjacentNodeIDs(const ctx::Context& c, const std::string& id);
  Status mergeIn(const ctx::Context& c, bolt::Transaction* tx, const std::string& primary_id,
                 const std::vector<std::string>& secondary_ids);

  bolt::Driver driver_;
  Logger logger_;
  // Atomic because operations run on many threads at once.
  std::atomic<std::uint64_t> revision_{NewRevisionBase()};
};

// Reads the whole result into memory before returning, so callers never hold an open stream. If
// reading breaks off, the records already received are dropped and the error is returned alone.
Result<std::vector<bolt::Record>> Neo4jGraphStore::Exec(const ctx::Context& c, bolt::Transaction* tx,
                                                        AccessMode mode, std::string_view query,
                                                        const bolt::Map& params, Texts texts) {
  auto collect = [&](Result<bolt::Stream> stream) -> Result<std::vector<bolt::Record>> {
    // The statement was refused before any record came back; the other text below is for a failure
    // while the records were being read.
    if (!stream) return Fail(Persist(std::string(texts.run) + stream.error()->Error()));
    std::vector<bolt::Record> records;
    while (stream->Next(c)) records.push_back(stream->Current());
    if (stream->Err()) return Fail(Persist(std::string(texts.read) + stream->Err()->Error()));
    return records;
  };
  // `mode` has no effect here: the access mode was fixed when the transaction's session was
  // opened.
  if (tx) return collect(tx->Run(c, query, params));
  auto session = driver_.NewSession(mode);
  auto out = collect(session.Run(c, query, params));
  // Closed only after collect has drained the stream, because the stream reads through this
  // session.
  session.Close();
  return out;
}

// Returns the first column of the first record. No record gives an empty optional, which is a
// success: SetNodeProperty takes it as an unknown id, and the upserts ignore the value altogether.
Result<std::optional<bolt::Value>> Neo4jGraphStore::queryScalar(const ctx::Context& c, bolt::Transaction* tx,
                                                                AccessMode mode, std::string_view query,
                                                                const bolt::Map& params) {
  VT_TRY(auto records, Exec(c, tx, mode, query, params, kQuery));
  if (records.empty() || records[0].Values().empty()) return std::optional<bolt::Value>();
  return std::optional<bolt::Value>(records[0].Values()[0]);
}

// No record means an unknown id and gives ErrNodeNotFound, which callers test for with IsCode. A
// record without a usable "n" is a persistence error, so it is never mistaken for a missing node.
Result<GraphNode> Neo4jGraphStore::getNode(const ctx::Context& c, bolt::Transaction* tx, const std::string& id) {
  VT_TRY(auto records, Exec(c, tx, AccessMode::kRead, cypher::kGetNode, {{"id", id}}, kQuery));
  if (records.empty()) return Fail(ierr::New(ErrNodeNotFound, "图节点不存在: " + id));
  const bolt::Value* v = records[0].Get("n");
  if (!v) return Fail(Persist("Neo4j 节点记录缺少字段 n"));
  const auto* node = v->Get<bolt::Node>();
  if (!node) return Fail(Persist("Neo4j 节点类型断言失败"));
  return decodeNode(node->Props);
}

// Reads the stored node first to keep its creation time, then writes. The bounds check stands
// before the mark, so an oversized node by itself neither reaches the server nor advances the
// revision.
Status Neo4jGraphStore::upsertNode(const ctx::Context& c, bolt::Transaction* tx, GraphNode node) {
  VT_CHECK(CheckNodeBounds(node));
  WriteMark mark{revision_};
  // A node without an id gets one from its type, for example "graph:person:" followed by 12 hex
  // digits. The generated id is not handed back to the caller.
  std::string id = node.ID.empty() ? "graph:" + node.Type + ":" + randomUID() : node.ID;
  Time now = text::Now();
  auto existing = getNode(c, tx, id);
  // Not found simply means a new node. Any other read error stops here, since going on would
  // replace a creation time that could not be read.
  if (!existing && !IsCode(existing.error(), ErrNodeNotFound)) return Fail(existing.error());
  // The stored creation time wins over the caller's, and the caller's UpdatedAt is not used.
  // Storing a node created in 2024 again in 2026 keeps 2024 and stamps 2026 as the update.
  Time created = existing ? existing->CreatedAt : node.CreatedAt;
  if (text::IsZero(created)) created = now;
  auto props = EncodeProperties(node.Properties);
  if (!props) return Fail(Persist("节点属性序列化失败: " + props.error()->Error()));
  std::string query(cypher::kUpsertNode);
  // The label becomes part of the statement text, not a parameter, so it must go through
  // sanitizeLabel: only ASCII letters, digits and underscores remain, and none of them can end the
  // backquoted name. The unchanged type is still sent as the "type" parameter.
  std::string label = sanitizeLabel(node.Type);
  if (label != "Entity") query += " SET n:`" + label + "`";
  bolt::Map params{{"id", id},
                   {"type", node.Type},
                   {"label", node.Label},
                   {"properties", *props},
                   {"created_at", FormatTime(created)},
                   {"updated_at", FormatTime(now)}};
  VT_CHECK(queryScalar(c, tx, AccessMode::kWrite, query, params));
  return {};
}

Status Neo4jGraphStore::deleteNode(const ctx::Context& c, bolt::Transaction* tx, const std::string& id) {
  WriteMark mark{revision_};
  VT_TRY(auto records, Exec(c, tx, AccessMode::kWrite, cypher::kDeleteNode, {{"id", id}}, kDeleteNodeTexts));
  const bolt::Value* v = records.empty() ? nullptr : records[0].Get("deleted");
  const auto* n = v ? v->Get<std::int64_t>() : nullptr;
  // A missing or non-integer count is treated like zero, so success is reported only when the
  // server confirmed a deletion.
  if (!n || *n == 0) return Fail(ierr::New(ErrNodeNotFound, "图节点不存在: " + id));
  return {};
}

// Needs an open transaction, because the two statements must take effect together. `params` must
// contain id, src and dst, as at() throws for a missing key.
Status Neo4jGraphStore::writeEdge(const ctx::Context& c, bolt::Transaction* tx, const std::string& rel_type,
                                  const bolt::Map& params) {
  std::string query = std::string(cypher::kUpsertEdgeHead) + "`" + rel_type + "`" + std::string(cypher::kUpsertEdgeTail);
  bolt::Map replace{{"id", params.at("id")}, {"rel_type", rel_type}, {"src", params.at("src")},
                    {"dst", params.at("dst")}};
  // Runs before the upsert: Neo4j fixes the type and the ends of a relationship when it is
  // created, so an edge that keeps its id but changes one of them has to be replaced, not updated.
  VT_CHECK(queryScalar(c, tx, AccessMode::kWrite, cypher::kReplaceEdge, replace));
  VT_CHECK(queryScalar(c, tx, AccessMode::kWrite, query, params));
  return {};
}

// Both ends are looked up first, source before target. A missing end is turned from
// ErrNodeNotFound into ErrEdgeReferenceViolation, so the caller learns that the edge is at fault;
// other read errors pass through unchanged.
Status Neo4jGraphStore::upsertEdge(const ctx::Context& c, bolt::Transaction* tx, GraphEdge edge) {
  VT_CHECK(CheckEdgeBounds(edge));
  WriteMark mark{revision_};
  auto src = getNode(c, tx, edge.SourceID);
  if (!src) {
    if (IsCode(src.error(), ErrNodeNotFound)) {
      return Fail(ierr::New(ErrEdgeReferenceViolation, "边源节点不存在: " + edge.SourceID));
    }
    return Fail(src.error());
  }
  auto dst = getNode(c, tx, edge.TargetID);
  if (!dst) {
    if (IsCode(dst.error(), ErrNodeNotFound)) {
      return Fail(ierr::New(ErrEdgeReferenceViolation, "边目标节点不存在: " + edge.TargetID));
    }
    return Fail(dst.error());
  }
  // The default is filled in before the id is derived, so an edge with an empty direction gets the
  // same id as one that says "directed", and storing it again hits the same edge.
  std::string direction = edge.Direction.empty() ? std::string(kDirected) : edge.Direction;
  std::string id = edge.ID.empty() ? DeriveEdgeID(edge.SourceID, edge.Type, edge.TargetID, direction) : edge.ID;
  auto props = EncodeProperties(edge.Properties);
  if (!props) return Fail(Persist("边属性序列化失败: " + props.error()->Error()));
  // Unlike upsertNode, this does not read the stored record first: the time sent is the caller's,
  // or the current one when unset.
  Time created = text::IsZero(edge.CreatedAt) ? text::Now() : edge.CreatedAt;
  // The end ids are sent twice: src and dst also go to the replace statement in writeEdge, while
  // src_node and tgt_node are the property names from which decodeEdge restores the ends.
  bolt::Map params{{"src", edge.SourceID},       {"src_node", edge.SourceID}, {"dst", edge.TargetID},
                   {"tgt_node", edge.TargetID},  {"id", id},                  {"type", edge.Type},
                   {"direction", direction},     {"data_source", edge.DataSourceID},
                   {"properties", *props},       {"created_at", FormatTime(created)}};
  std::string rel_type = relTypeName(edge.Type, direction);
  // Inside a caller's transaction, committing and rolling back are left to that caller.
  if (tx) return writeEdge(c, tx, rel_type, params);

  // The replacement of another relationship with this id and the upsert
  // happen together or not at all.
  auto session = driver_.NewSession(AccessMode::kWrite);
  auto own = session.BeginTransaction(c);
  if (!own) return Fail(Persist("Neo4j 事务开启失败: " + own.error()->Error()));
  if (auto st = writeEdge(c, &*own, rel_type, params); !st) {
    (void)own->Rollback(c);
    return st;
  }
  if (auto st = own->Commit(c); !st) return Fail(Persist("Neo4j 事务提交失败: " + st.error()->Error()));
  return {};
}

// Follows the same split as getNode: no record is ErrEdgeNotFound, while a record without a usable
// "r" is a persistence error.
Result<GraphEdge> Neo4jGraphStore::GetEdge(const ctx::Context& c, const std::string& id) {
  VT_TRY(auto records, Exec(c, nullptr, AccessMode::kRead, cypher::kGetEdge, {{"id", id}}, kQuery));
  if (records.empty()) return Fail(ErrEdgeNotFound);
  const bolt::Value* v = records[0].Get("r");
  if (!v) return Fail(Persist("Neo4j 边记录缺少字段 r"));
  const auto* rel = v->Get<bolt::Relationship>();
  if (!rel) return Fail(Persist("Neo4j 边类型断言失败"));
  return decodeEdge(rel->Props);
}

Status Neo4jGraphStore::deleteEdge(const ctx::Context& c, bolt::Transaction* tx, const std::string& id) {
  WriteMark mark{revision_};
  VT_TRY(auto records, Exec(c, tx, AccessMode::kWrite, cypher::kDeleteEdge, {{"id", id}}, kDeleteEdgeTexts));
  const bolt::Value* v = records.empty() ? nullptr : records[0].Get("deleted");
  const auto* n = v ? v->Get<std::int64_t>() : nullptr;
  if (!n || *n == 0) return Fail(ErrEdgeNotFound);
  return {};
}

// The list may repeat an id, for instance when two edges join the same pair; GetNeighbors filters
// the repeats. Records without a text "nid" are passed over.
Result<std::vector<std::string>> Neo4jGraphStore::adjacentNodeIDs(const ctx::Context& c, const std::string& id) {
  VT_TRY(auto records, Exec(c, nullptr, AccessMode::kRead, cypher::kAdjacent, {{"id", id}}, kAdjacentTexts));
  std::vector<std::string> ids;
  for (const auto& r : records) {
    const bolt::Value* v = r.Get("nid");
    if (const auto* s = v ? v->Get<std::string>() : nullptr) ids.push_back(*s);
  }
  return ids;
}

// Walks level by level with one query for each frontier node and one for each node found. From a
// in the chain a-b-c with depth 2, the first level finds b; the second asks b, skips a as visited
// and adds c. The queries share no transaction, so a neighbour deleted between finding and reading
// its id fails the whole call with ErrNodeNotFound.
Result<std::vector<GraphNode>> Neo4jGraphStore::GetNeighbors(const ctx::Context& c, const std::string& id,
                                                             int depth) {
  // Makes an unknown start id an error instead of an empty list.
  VT_CHECK(getNode(c, nullptr, id));
  if (depth <= 0) depth = 1;
  std::vector<GraphNode> out;
  // The start node counts as visited from the beginning, so no cycle or self-loop can list it.
  std::unordered_set<std::string> visited{id};
  std::vector<std::string> frontier{id};
  // Stops as soon as a level finds nothing new, so a depth far beyond the graph's size costs no
  // extra queries.
  for (int d = 0; d < depth && !frontier.empty(); ++d) {
    std::vector<std::string> next;
    for (const auto& cur : frontier) {
      VT_TRY(auto ids, adjacentNodeIDs(c, cur));
      for (auto& nb : ids) {
        if (!visited.insert(nb).second) continue;
        VT_TRY(auto node, getNode(c, nullptr, nb));
        out.push_back(std::move(node));
        next.push_back(std::move(nb));
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// The node is read first, so an unknown id fails while a node without edges gives an empty list.
// An edge that comes back more than once, as a self-loop can, is kept the first time its id is
// seen.
Result<std::vector<GraphEdge>> Neo4jGraphStore::neighborsWithEdges(const ctx::Context& c, bolt::Transaction* tx,
                                                                   const std::string& id) {
  VT_CHECK(getNode(c, tx, id));
  VT_TRY(auto records, Exec(c, tx, AccessMode::kRead, cypher::kIncident, {{"id", id}}, kIncidentTexts));
  std::vector<GraphEdge> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : records) {
    const bolt::Value* v = r.Get("r");
    const auto* rel = v ? v->Get<bolt::Relationship>() : nullptr;
    if (!rel) continue;
    VT_TRY(auto edge, decodeEdge(rel->Props));
    if (!seen.insert(edge.ID).second) continue;
    out.push_back(std::move(edge));
  }
  return out;
}

// A record without a node is skipped, but one node whose property map cannot be decoded fails the
// whole listing.
Result<std::vector<GraphNode>> Neo4jGraphStore::ListNodes(const ctx::Context& c) {
  VT_TRY(auto records, Exec(c, nullptr, AccessMode::kRead, cypher::kListNodes, {}, kListNodesTexts));
  std::vector<GraphNode> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    const bolt::Value* v = r.Get("n");
    const auto* node = v ? v->Get<bolt::Node>() : nullptr;
    if (!node) continue;
    VT_TRY(auto n, decodeNode(node->Props));
    out.push_back(std::move(n));
  }
  return out;
}

// Skips and fails as ListNodes does. Ids are not compared here, so a relationship appears as often
// as the query returns it.
Result<std::vector<GraphEdge>> Neo4jGraphStore::ListEdges(const ctx::Context& c) {
  VT_TRY(auto records, Exec(c, nullptr, AccessMode::kRead, cypher::kListEdges, {}, kListEdgesTexts));
  std::vector<GraphEdge> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    const bolt::Value* v = r.Get("r");
    const auto* rel = v ? v->Get<bolt::Relationship>() : nullptr;
    if (!rel) continue;
    VT_TRY(auto e, decodeEdge(rel->Props));
    out.push_back(std::move(e));
  }
  return out;
}

// Any failure turns into 0, so a zero may mean an empty graph or an unreachable server; Health
// tells the two apart. The two counts come from separate statements and may reflect different
// moments.
GraphCount Neo4jGraphStore::Count(const ctx::Context& c) {
  auto count = [&](std::string_view query) -> std::int64_t {
    auto v = queryScalar(c, nullptr, AccessMode::kRead, query, {});
    if (!v || !*v) return 0;
    const auto* n = (*v)->Get<std::int64_t>();
    return n ? *n : 0;
  };
  GraphCount out;
  out.Nodes = count(cypher::kCountNodes);
  out.Edges = count(cypher::kCountEdges);
  return out;
}

// Moves edges and properties of each secondary to the primary, deletes the secondary, and writes
// the primary last. All steps use the caller's transaction, so each round sees the changes of the
// ones before. With secondaries s1 and s2 joined by an edge, round one turns it into an edge from
// the primary p to s2; round two finds it there, would make it p to p, and drops it.
Status Neo4jGraphStore::mergeIn(const ctx::Context& c, bolt::Transaction* tx, const std::string& primary_id,
                                const std::vector<std::string>& secondary_ids) {
  auto primary = getNode(c, tx, primary_id);
  if (!primary) {
    if (IsCode(primary.error(), ErrNodeNotFound)) {
      return Fail(ierr::New(ErrNodeNotFound, "合并目标主节点不存在: " + primary_id));
    }
    return Fail(primary.error());
  }
  // Comes after the lookup, so an unknown primary fails even with nothing to merge, while a known
  // one is left unwritten and not marked as merged.
  if (secondary_ids.empty()) return {};
  std::vector<std::string> merged;
  auto add_merged = [&](const std::string& id) {
    if (std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
  };
  // Copied before the properties below are changed, because KeepEveryClassification needs the
  // primary's own classification; a missing map is kept too and counts as a blank one.
  std::vector<Json> folded{primary->Properties};
  if (!primary->Properties.is_object()) primary->Properties = Json::object();
  // Ids from earlier merges come first in the new list, and add_merged keeps each id once.
  if (auto prev = primary->Properties.find("merged_entity_ids");
      prev != primary->Properties.end() && prev->is_array()) {
    for (const auto& v : *prev) {
      if (v.is_string()) add_merged(v.get<std::string>());
    }
  }
  auto read_secondary = [&](const std::string& sid) -> Result<GraphNode> {
    auto node = getNode(c, tx, sid);
    if (!node && IsCode(node.error(), ErrNodeNotFound)) {
      return Fail(ierr::New(ErrNodeNotFound, "待合并次节点不存在: " + sid));
    }
    return node;
  };
  // Checks the whole list before the first change, so a bad id anywhere in it is reported before
  // any edge has been moved.
  for (const auto& sid : secondary_ids) {
    if (sid == primary_id) {
      return Fail(ierr::New(ierr::ErrValidation, "次节点列表不能包含主节点自身: " + primary_id));
    }
    VT_CHECK(read_secondary(sid));
  }
  std::unordered_set<std::string> done;
  for (const auto& sid : secondary_ids) {
    // A repeated id was deleted in its first round, and reading it again would fail the merge as
    // not found.
    if (!done.insert(sid).second) continue;
    VT_TRY(auto secondary, read_secondary(sid));
    VT_TRY(auto edges, neighborsWithEdges(c, tx, sid));
    for (auto& e : edges) {
      // The old relationship goes first, and the moved edge is then stored under the same id, so
      // references to edge ids outlive the merge.
      VT_CHECK(deleteEdge(c, tx, e.ID));
      if (e.SourceID == sid) e.SourceID = primary_id;
      if (e.TargetID == sid) e.TargetID = primary_id;
      // Edges between the primary and this secondary, and the secondary's own self-loops, now
      // start and end at the primary and are not stored again.
      if (e.SourceID == e.TargetID) continue;
      VT_CHECK(upsertEdge(c, tx, std::move(e)));
    }
    if (secondary.Properties.is_object()) {
      // The last writer wins: if the primary has age 30 and the secondaries 31 and 32, in that
      // order, the result is 32. A secondary's own list of merged ids is not carried over.
      for (auto p = secondary.Properties.begin(); p != secondary.Properties.end(); ++p) {
        if (p.key() != "merged_entity_ids") primary->Properties[p.key()] = p.value();
      }
    }
    folded.push_back(secondary.Properties);
    // Comes after the edges have been re-attached, because deleting a node takes its remaining
    // edges with it.
    VT_CHECK(deleteNode(c, tx, sid));
    add_merged(sid);
  }
  Json ids = Json::array();
  for (auto& id : merged) ids.push_back(std::move(id));
  primary->Properties["merged_entity_ids"] = std::move(ids);
  primary->Properties["merged"] = true;
  // Must follow the copying above, which leaves only the last classification in place. With
  // "internal" on the primary and "secret" on a secondary, the copy holds just "secret", and the
  // folded maps bring "internal" back.
  KeepEveryClassification(primary->Properties, folded);
  // The bounds are checked on the combined properties, so a merge whose result grows too large
  // fails here and the caller rolls everything back.
  return upsertNode(c, tx, std::move(*primary));
}

Status Neo4jGraphStore::SetNodeProperty(const ctx::Context& c, const std::string& id, const std::string& key,
                                        Json value) {
  WriteMark mark{revision_};
  // The node is locked before it is read, so that a merge in between
  // waits for this change or comes before the read.
  auto session = driver_.NewSession(AccessMode::kWrite);
  auto tx = session.BeginTransaction(c);
  if (!tx) return Fail(Persist("Neo4j 事务开启失败: " + tx.error()->Error()));
  // Gathers the steps in one function so that any early return reaches the single rollback below.
  // It must run only once, as `value` is moved out.
  auto change = [&]() -> Status {
    // A write statement, because Neo4j takes the node's lock on writing and holds it until the
    // transaction ends. No returned value means that no node has this id.
    VT_TRY(auto locked, queryScalar(c, &*tx, AccessMode::kWrite, cypher::kLockNode,
                                    {{"id", id}, {"updated_at", FormatTime(text::Now())}}));
    if (!locked) return Fail(ierr::New(ErrNodeNotFound, "图节点不存在: " + id));
    VT_TRY(auto node, getNode(c, &*tx, id));
    // A node without a map gets an empty one, since a null value would otherwise have to take the
    // key.
    if (!node.Properties.is_object()) node.Properties = Json::object();
    node.Properties[key] = std::move(value);
    return upsertNode(c, &*tx, std::move(node));
  };
  if (auto st = change(); !st) {
    (void)tx->Rollback(c);
    return st;
  }
  if (auto st = tx->Commit(c); !st) return Fail(Persist("Neo4j 事务提交失败: " + st.error()->Error()));
  return {};
}

Status Neo4jGraphStore::MergeNode(const ctx::Context& c, const std::string& primary_id,
                                  const std::vector<std::string>& secondary_ids) {
  // Declared before the session, so it is destroyed last, after the commit or rollback. The nested
  // writes advance the revision while the merge is still open; without this final step, results
  // read from the old graph in between would keep a current revision.
  WriteMark mark{revision_};
  // One transaction: a merge that fails part-way leaves the graph as it was.
  auto session = driver_.NewSession(AccessMode::kWrite);
  auto tx = session.BeginTransaction(c);
  if (!tx) return Fail(Persist("Neo4j 事务开启失败: " + tx.error()->Error()));
  if (auto st = mergeIn(c, &*tx, primary_id, secondary_ids); !st) {
    (void)tx->Rollback(c);
    return st;
  }
  if (auto st = tx->Commit(c); !st) return Fail(Persist("Neo4j 事务提交失败: " + st.error()->Error()));
  return {};
}

// Length of the UTF-8 sequence at s[i] when it is valid, else 1.
std::size_t CodePointLength(std::string_view s, std::size_t i) {
  // The lead byte gives the expected length, and the following bytes must all have the form
  // 10xxxxxx. E4 B8 AD gives 3; the same text cut after two bytes gives 1, as does a stray
  // continuation byte, so the caller always moves forward.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

// Turns any text into a name of ASCII letters, digits and underscores that is never empty: "a-b"
// becomes "a_b", "9x" becomes "_9x" and "" becomes "_". Different texts can share a name, as "a b"
// also gives "a_b", so the original type cannot be recovered from it.
std::string sanitizeLabel(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char ch = text[i];
    bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    bool digit = ch >= '0' && ch <= '9';
    if (letter || digit) {
      if (digit && i == 0) out.push_back('_');
      out.push_back(ch);
      ++i;
    } else {
      out.push_back('_');
      // A valid multi-byte character becomes one underscore, so a type of two Chinese characters
      // gives "__" and not six underscores. In broken UTF-8, each stray byte gets its own.
      i += static_cast<unsigned char>(ch) < 0x80 ? 1 : CodePointLength(text, i);
    }
  }
  return out.empty() ? "_" : out;
}

// The suffix gives bidirectional edges a relationship type of their own: "knows" becomes
// "knows__bi". Any other direction, including an unknown one, keeps the plain name.
std::string relTypeName(std::string_view typ, std::string_view direction) {
  std::string name = sanitizeLabel(typ);
  if (direction == kBidirectional) name += "__bi";
  return name;
}

// Returns a store only after the server has answered, so wrong settings show up at opening and not
// at the first query. Every failure carries the ErrPersistence code.
Result<std::shared_ptr<GraphStore>> NewNeo4jGraphStore(const std::string& uri, const std::string& user,
                                                       const std::string& password, std::optional<Logger> log,
                                                       const Neo4jOptions& options) {
  Logger logger = log ? std::move(*log) : GetLogger("brennic.graph.neo4j");
  if (text::TrimUnicodeSpace(uri).empty()) return Fail(Persist("Neo4j 模式需要配置 brennic.graph.uri"));
  // A password inside the URI never reaches a message or a log.
  std::string shown = uri;
  if (auto masked = log::MaskURLPassword(uri)) shown = *masked;
  auto driver = bolt::NewDriver(uri, bolt::BasicAuth(user, password), options.Client);
  if (!driver) return Fail(Persist("创建 Neo4j 驱动失败: " + driver.error()->Error()));
  // The timeout covers this check alone; later operations run under the context their caller
  // passes.
  auto c = ctx::Background().WithTimeout(options.VerifyTimeout);
  if (auto st = driver->VerifyConnectivity(c); !st) {
    (void)driver->Close();
    return Fail(Persist("Neo4j 连通性验证失败（uri=" + shown + "）: " + st.error()->Error()));
  }
  logger.Info("Neo4j 图存储已连接", {{"uri", shown}});
  // The store takes over the driver here, and its Close ends the connection.
  return std::shared_ptr<GraphStore>(std::make_shared<Neo4jGraphStore>(std::move(*driver), std::move(logger)));
}

}  // namespace vantri::brennic::graph
