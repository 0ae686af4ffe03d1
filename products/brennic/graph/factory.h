// Opens the investigation product's one graph store from its settings: the
// Neo4j store when the mode is "neo4j" (any case, blanks around ignored),
// else the snapshot file store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/config/config.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/graph/neo4j.h"

namespace vantri::brennic::graph {

inline constexpr std::string_view kDefaultGraphPath = "temp/brennic_graph.json";

// The chosen store's opening error is returned unchanged; there is no
// fallback from Neo4j to the file.
Result<std::shared_ptr<GraphStore>> NewGraphStore(const std::string& mode, const std::string& path,
                                                  const std::string& uri, const std::string& user,
                                                  const std::string& pass, std::optional<Logger> log,
                                                  const Neo4jOptions& neo4j = {});

// NewGraphStore over the "brennic.graph" settings, an empty path replaced
// by kDefaultGraphPath.
Result<std::shared_ptr<GraphStore>> NewGraphStoreFromConfig(const config::BrennicGraphConfig& graph,
                                                            std::optional<Logger> log,
                                                            const Neo4jOptions& neo4j = {});

}  // namespace vantri::brennic::graph
