// The Neo4j store: every operation is one or more Cypher statements over
// the Bolt client; nothing is kept in memory. Nodes carry the label
// "Entity" plus a label made from their type; edges are relationships whose
// type is made from the edge type ("__bi" appended for bidirectional ones).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "products/brennic/graph/bolt/client.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::graph {

struct Neo4jOptions {
  // Bound of the connectivity check at opening.
  std::chrono::milliseconds VerifyTimeout{10000};
  bolt::Config Client{};
};

// Connects to `uri` with basic authentication and checks connectivity.
// Without a logger the store logs as "brennic.graph.neo4j".
Result<std::shared_ptr<GraphStore>> NewNeo4jGraphStore(const std::string& uri, const std::string& user,
                                                       const std::string& password,
                                                       std::optional<Logger> log = std::nullopt,
                                                       const Neo4jOptions& options = {});

// Letters and digits of ASCII stay, everything else (per code point)
// becomes "_"; a leading digit gets "_" before it; empty gives "_".
std::string sanitizeLabel(std::string_view text);
// sanitizeLabel(typ), with "__bi" for the direction "bidirectional".
std::string relTypeName(std::string_view typ, std::string_view direction);

// The statements, as the store sends them.
namespace cypher {
inline constexpr std::string_view kGetNode = "MATCH (n:Entity {id:$id}) RETURN n";
// Takes the node's write lock for the rest of the transaction.
inline constexpr std::string_view kLockNode = "MATCH (n:Entity {id:$id}) SET n.updated_at=$updated_at RETURN n.id";
inline constexpr std::string_view kUpsertNode =
    "MERGE (n:Entity {id:$id}) SET n.type=$type, n.label=$label, n.properties=$properties, "
    "n.created_at=$created_at, n.updated_at=$updated_at";
inline constexpr std::string_view kDeleteNode =
    "MATCH (n:Entity {id:$id}) DETACH DELETE n RETURN count(n) AS deleted";
inline constexpr std::string_view kUpsertEdgeHead =
    "MERGE (a:Entity {id:$src}) MERGE (b:Entity {id:$dst}) MERGE (a)-[r:";
inline constexpr std::string_view kUpsertEdgeTail =
    " {id:$id}]->(b) SET r.type=$type, r.direction=$direction, r.data_source_id=$data_source, "
    "r.src_node=$src_node, r.tgt_node=$tgt_node, r.properties=$properties, r.created_at=$created_at";
// Drops relationships that carry the id with another type or other ends,
// so that the upsert that follows replaces them.
inline constexpr std::string_view kReplaceEdge =
    "MATCH (a)-[r]->(b) WHERE r.id=$id AND (type(r)<>$rel_type OR a.id<>$src OR b.id<>$dst) DELETE r";
inline constexpr std::string_view kGetEdge = "MATCH ()-[r]->() WHERE r.id=$id RETURN r";
inline constexpr std::string_view kDeleteEdge =
    "MATCH ()-[r]->() WHERE r.id=$id DELETE r RETURN count(r) AS deleted";
inline constexpr std::string_view kAdjacent = "MATCH (n:Entity {id:$id})-[r]-(nb:Entity) RETURN DISTINCT nb.id AS nid";
inline constexpr std::string_view kIncident = "MATCH (n:Entity {id:$id})-[r]-(x:Entity) RETURN DISTINCT r";
inline constexpr std::string_view kListNodes = "MATCH (n:Entity) RETURN n";
inline constexpr std::string_view kListEdges = "MATCH ()-[r]->() RETURN DISTINCT r";
inline constexpr std::string_view kCountNodes = "MATCH (n:Entity) RETURN count(n)";
inline constexpr std::string_view kCountEdges = "MATCH ()-[r]->() RETURN count(r)";
}  // namespace cypher

}  // namespace vantri::brennic::graph
