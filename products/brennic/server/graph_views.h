// Helpers of the graph and analysis handlers: the classification a node is
// read under, masking of its properties and the subgraph query options.
#pragma once

#include <string>

#include "products/brennic/graph/graph.h"

namespace vantri::http {
class Context;
}

namespace vantri::brennic::server {

// The node's "classification" property when it is text, else "".
std::string graphNodeClassification(const graph::GraphNode& node);
// Masks the node's sensitive property values (the copy it holds).
void maskNodeProperties(graph::GraphNode& node);
// "types", "root_ids" (comma lists), "depth" and "properties" (a JSON object).
Result<graph::SubgraphFilterOptions> parseSubgraphOptions(const http::Context& c);

}  // namespace vantri::brennic::server
