// What a reader may see of pairs and clusters: the read filter of their
// fused entities and representative nodes.
#include <map>

#include "platform/db/crud.h"
#include "products/brennic/resolution/resolver.h"

namespace vantri::brennic::resolution {

namespace {

// Whether each fused entity asked about is shown, each looked up once.
class entityShown {
 public:
  // Keeps references only, so the database and the access rules must outlive it; the methods below
  // use it as a local within one call.
  entityShown(const db::Database& db, const ReviewAccess& access) : db_(db), access_(access) {}
  Result<bool> operator()(const ctx::Context& c, uint64_t id) {
    if (auto it = seen_.find(id); it != seen_.end()) return it->second;
    VT_TRY(auto e, db::First<fusion::FusedEntity>(c, db_, "id = ?", {id}));
    // An ID without a row counts as hidden, and that answer is remembered too. A failed query
    // returns above and leaves nothing in the map. entity_visible must be set, which the callers
    // check first.
    return seen_[id] = e && access_.entity_visible(*e);
  }

 private:
  const db::Database& db_;
  const ReviewAccess& access_;
  std::map<uint64_t, bool> seen_;
};

}  // namespace

Result<std::vector<ResolutionPair>> Resolver::VisiblePairs(const ctx::Context& c, std::vector<ResolutionPair> pairs,
                                                           const ReviewAccess& access) {
  if (!access.entity_visible) return pairs;
  entityShown shown(db_, access);
  std::vector<ResolutionPair> out;
  for (auto& p : pairs) {
    VT_TRY(bool a, shown(c, p.EntityAID));
    VT_TRY(bool b, shown(c, p.EntityBID));
    // Both sides must be shown: a pair with one hidden or deleted entity is dropped whole.
    if (a && b) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<EntityCluster>> Resolver::VisibleClusters(const ctx::Context& c,
                                                             std::vector<EntityCluster> clusters,
                                                             const ReviewAccess& access) {
  entityShown shown(db_, access);
  std::vector<EntityCluster> out;
  for (auto& cl : clusters) {
    bool visible = true;
    if (access.entity_visible) {
      auto ids = cl.EntityIDs.Parse();
      // Member lists that don't parse or aren't arrays hide the cluster. An empty array passes, as
      // no member is hidden.
      visible = ids && ids->is_array();
      for (size_t i = 0; visible && i < ids->size(); ++i) {
        const Json& id = (*ids)[i];
        // Anything but a non-negative integer hides the cluster: [3, "x"] and [3, -1] both fail at
        // the second member.
        if (!id.is_number_unsigned()) {
          visible = false;
          break;
        }
        VT_TRY(visible, shown(c, id.get<uint64_t>()));
      }
    }
    if (visible && access.node_visible && graph_ && !cl.RepresentativeID.empty()) {
      auto node = graph_->GetNode(c, cl.RepresentativeID);
      if (node) {
        // A representative missing from the graph leaves the members' verdict standing, while any
        // other store error fails the whole call.
        visible = access.node_visible(*node);
      } else if (!graph::IsCode(node.error(), graph::ErrNodeNotFound)) {
        return Fail(node.error());
      }
    }
    if (visible) out.push_back(std::move(cl));
  }
  return out;
}

Result<JobStats> Resolver::VisibleStats(const ctx::Context& c, uint64_t job_id, const ReviewAccess& access) {
  VT_TRY(auto s, GetStats(c, job_id));
  if (!access.entity_visible && !access.node_visible) return s;
  VT_TRY(auto pairs, GetPairs(c, job_id, ""));
  // Keeps the pairs rejected by status and those the AI reviewed with a reject decision. Cutting
  // the list first saves entity lookups for pairs that would not be counted.
  std::erase_if(pairs, [](const ResolutionPair& p) {
    return !(p.Status == kStatusRejected || (p.Status == kStatusAIReviewed && p.Decision == kDecisionReject));
  });
  VT_TRY(auto rejected, VisiblePairs(c, std::move(pairs), access));
  s.Rejected = static_cast<int64_t>(rejected.size());
  VT_TRY(auto clusters, GetClusters(c, job_id));
  VT_TRY(auto shown, VisibleClusters(c, std::move(clusters), access));
  s.Clusters = static_cast<int64_t>(shown.size());
  return s;
}

}  // namespace vantri::brennic::resolution
