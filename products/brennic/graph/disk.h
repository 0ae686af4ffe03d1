// The snapshot file store: the whole graph in memory with adjacency indexes,
// rewritten to one JSON file after every change (temporary file, fsync,
// rename). One reader-writer lock guards everything.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "products/brennic/graph/graph.h"

namespace vantri::brennic::graph {

// Opens the store on `path`, loading the file when it exists. Without a
// logger the store logs as "brennic.graph".
Result<std::shared_ptr<GraphStore>> NewDiskGraphStore(std::string path, std::optional<Logger> log = std::nullopt);

}  // namespace vantri::brennic::graph
