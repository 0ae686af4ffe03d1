// Graph nodes that follow the start-up merge of stored duplicate entities.
#include <map>

#include "platform/db/crud.h"
#include "products/brennic/resolution/resolver.h"

namespace vantri::brennic::resolution {

// Maps each removed entity ID to the kept one and rewrites the entity_ids of the graph nodes that
// RepointEntityIDs answers for; the result counts the nodes rewritten. With no unflagged row it
// returns 0 before listing the graph.
Result<int64_t> RepointMergedDuplicateNodes(const ctx::Context& c, const db::Database& db, graph::GraphStore& graph) {
  VT_TRY(auto merged, db::Find<fusion::MergedDuplicate>(c, db, "graph_repointed = ?", {false}));
  if (merged.empty()) return 0;
  std::map<uint64_t, uint64_t> kept_for;
  db::List done;
  for (const auto& m : merged) {
    kept_for.emplace(m.GoneID, m.KeptID);
    done.emplace_back(static_cast<int64_t>(m.GoneID));
  }
  VT_TRY(auto nodes, graph.ListNodes(c));
  int64_t rewritten = 0;
  for (const auto& n : nodes) {
    if (!n.Properties.is_object()) continue;
    auto it = n.Properties.find("entity_ids");
    if (it == n.Properties.end()) continue;
    auto ids = fusion::RepointEntityIDs(*it, kept_for);
    if (!ids) continue;
    VT_CHECK(graph.SetNodeProperty(c, n.ID, "entity_ids", std::move(*ids)));
    ++rewritten;
  }
  // Flagged last, so a node write that fails leaves the rows unflagged and the next call takes
  // them again.
  VT_CHECK(db.Exec(c, "UPDATE fused_entity_duplicates SET graph_repointed = ? WHERE gone_id IN ?", {true, done}));
  return rewritten;
}

}  // namespace vantri::brennic::resolution
