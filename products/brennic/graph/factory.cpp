/*
 * Maps settings to one store constructor: NewGraphStoreFromConfig fills in the path and delegates
 * to NewGraphStore, which tests for the Neo4j mode alone and hands back the chosen constructor's
 * result as it is.
 */
#include "products/brennic/graph/factory.h"

#include "products/brennic/graph/disk.h"

namespace vantri::brennic::graph {

Result<std::shared_ptr<GraphStore>> NewGraphStore(const std::string& mode, const std::string& path,
                                                  const std::string& uri, const std::string& user,
                                                  const std::string& pass, std::optional<Logger> log,
                                                  const Neo4jOptions& neo4j) {
  // Any other mode, an empty or misspelt one included, falls through to the file store and raises
  // no error.
  if (text::EqualFold(text::TrimUnicodeSpace(mode), "neo4j")) {
    return NewNeo4jGraphStore(uri, user, pass, std::move(log), neo4j);
  }
  return NewDiskGraphStore(path, std::move(log));
}

Result<std::shared_ptr<GraphStore>> NewGraphStoreFromConfig(const config::BrennicGraphConfig& graph,
                                                            std::optional<Logger> log, const Neo4jOptions& neo4j) {
  std::string path = graph.Path.empty() ? std::string(kDefaultGraphPath) : graph.Path;
  return NewGraphStore(graph.Mode, path, graph.URI, graph.User, graph.Password, std::move(log), neo4j);
}

}  // namespace vantri::brennic::graph
