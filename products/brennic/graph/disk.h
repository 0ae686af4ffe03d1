// The snapshot file store: the whole graph in memory with adjacency indexes,
// kept on disk as one JSON snapshot plus a journal beside it.
//
// A change appends one line to the journal (fdatasync), holding the records
// it wrote and the ids it removed, so that a write costs what it changes.
// When the journal has grown past the snapshot's size (or after a failed
// write, and on Flush), the whole graph is written to a new snapshot
// (temporary file, fsync, rename) and a new journal is started. The journal's
// first line names the snapshot it continues (that snapshot's "updated_at"):
// a journal of another snapshot is kept aside unapplied, under the journal's
// name + ".unapplied-<time>", with an error in the log; a last line cut
// short by a crash is dropped. Close folds the journal into the snapshot,
// so that the snapshot alone holds the graph after an orderly stop. Both
// files are for their owner only (0600).
// One reader-writer lock guards everything.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "products/brennic/graph/graph.h"

namespace vantri::brennic::graph {

// Opens the store on `path`, loading the snapshot and its journal when they
// exist. Without a logger the store logs as "brennic.graph".
Result<std::shared_ptr<GraphStore>> NewDiskGraphStore(std::string path, std::optional<Logger> log = std::nullopt);

// The journal beside the snapshot at `path`. A copy of the store's state is
// the journal copied first, then the snapshot.
std::string JournalPath(std::string_view path);

}  // namespace vantri::brennic::graph
