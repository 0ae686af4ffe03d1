// Helpers of the graph and analysis handlers: the classification a node is
// read under, masking of its properties and the subgraph query options.
#pragma once

#include <string>
#include <vector>

#include "products/brennic/graph/graph.h"

namespace vantri::http {
class Context;
}

namespace vantri::brennic::server {

// The classifications a node is read under: its "classification" property
// when it is text, each entry of it when it is a list (an entry that is not
// text, and an empty list, count as ""), else "".
std::vector<std::string> graphNodeClassification(const graph::GraphNode& node);
// Masks the node's sensitive property values (the copy it holds).
void maskNodeProperties(graph::GraphNode& node);
// "types", "root_ids" (comma lists), "depth" and "properties" (a JSON object).
Result<graph::SubgraphFilterOptions> parseSubgraphOptions(const http::Context& c);

}  // namespace vantri::brennic::server
