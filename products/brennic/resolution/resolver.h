// The resolver: jobs that find fused entities of one type describing the
// same thing, the scored pairs of their runs, the clusters joined into
// representative graph nodes, and the manual review of doubtful pairs.
//
//   auto r = resolution::NewResolver(db, graph_store, classifier, {});
//   VT_TRY(auto job, r->CreateJob(ctx, {.Name = "people", .EntityType = "person"}));
//   VT_TRY(job, r->RunJob(ctx, job));            // runs here, to its end
//   VT_CHECK(r->ConfirmMerge(ctx, pair_id, user_id, "same person"));
//
// A run holds every candidate of the job in memory and scores every pair
// inside a block. Failures are coded errors (ierr::QuendelError) or the
// database's and the graph store's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/resolution/model.h"
#include "products/brennic/resolution/scoring.h"

namespace vantri::brennic::resolution {

// The language model that judges doubtful pairs (the platform's gateway).
class LLMClassifier {
 public:
  virtual ~LLMClassifier() = default;
  virtual Result<std::string> GenerateText(const ctx::Context& c, const std::string& prompt,
                                           const std::string& task) = 0;
};

// What a review action may see: the read filter of fused entities and of
// graph nodes. An empty filter shows everything.
struct ReviewAccess {
  std::function<bool(const fusion::FusedEntity&)> entity_visible{};
  std::function<bool(const graph::GraphNode&)> node_visible{};
};

// The pairs of one run, in block order, with the run's counters.
struct resolvedPairs {
  std::vector<ResolutionPair> pairs{};
  int64_t matched = 0;
  int64_t auto_merged = 0;
  int64_t pending_review = 0;
  int64_t model = 0;
};

// The outcome of one pair's layers.
struct pairScore {
  double score = 0;
  std::string layer{};
  std::string reason{};
  // The model was asked (whether or not it answered).
  bool model_tried = false;
  // The model answered and its verdict gave the score.
  bool model_decided = false;
};

class Resolver {
 public:
  // Out-of-range options take their defaults: accept 0.9, candidate 0.7,
  // band 0.35 to 0.85. classifier may be null (no model layer).
  Resolver(db::Database db, std::shared_ptr<graph::GraphStore> graph, std::shared_ptr<LLMClassifier> classifier,
           Options options);

  // ---- jobs
  Result<ResolutionJob> CreateJob(const ctx::Context& c, const CreateJobRequest& req);
  Result<ResolutionJob> GetJob(const ctx::Context& c, uint64_t id);
  // Highest ID first.
  Result<std::vector<ResolutionJob>> ListJobs(const ctx::Context& c);
  Result<std::vector<EntityCluster>> GetClusters(const ctx::Context& c, uint64_t job_id);
  // status empty: every pair.
  Result<std::vector<ResolutionPair>> GetPairs(const ctx::Context& c, uint64_t job_id, const std::string& status);
  Result<JobStats> GetStats(const ctx::Context& c, uint64_t job_id);
  // Claims the job ("running", owned by this process; a running job is
  // 409), replaces its pairs and clusters with those of this run and stores
  // the outcome, unless the job was closed or claimed by another run
  // meanwhile. A failure after the claim leaves the job "failed" with the
  // error's text.
  Result<ResolutionJob> RunJob(const ctx::Context& c, ResolutionJob job);
  // Jobs a stopped process left "running" become "failed" ("服务重启中断");
  // the number closed.
  // With `before`, only jobs whose run started before it.
  Result<int64_t> FailInterruptedJobs(const ctx::Context& c, std::optional<Time> before = std::nullopt);
  // Only the jobs `gone` matches (Registry::GoneOwners on owner and
  // started_at).
  Result<int64_t> FailInterruptedJobs(const ctx::Context& c, const instance::Filter& gone);
  // The registry id that the runs of this process record; called once
  // before requests arrive.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  // ---- what a reader may see
  // The pairs both of whose entities the access shows, in order; a pair of
  // an entity that is gone or cannot be read is left out too. All of them
  // when the access has no entity filter.
  Result<std::vector<ResolutionPair>> VisiblePairs(const ctx::Context& c, std::vector<ResolutionPair> pairs,
                                                   const ReviewAccess& access);
  // The clusters every entity and the representative node of which the
  // access shows.
  Result<std::vector<EntityCluster>> VisibleClusters(const ctx::Context& c, std::vector<EntityCluster> clusters,
                                                     const ReviewAccess& access);
  // GetStats with the rejected pairs and the clusters counted as
  // VisiblePairs and VisibleClusters show them.
  Result<JobStats> VisibleStats(const ctx::Context& c, uint64_t job_id, const ReviewAccess& access);

  // ---- review
  Result<std::vector<ResolutionPair>> ListPendingReviews(const ctx::Context& c);
  Result<ResolutionPair> GetPair(const ctx::Context& c, uint64_t pair_id);
  // Claims the pair awaiting review, then merges the two entities' graph
  // nodes into the one of the entity with more properties. A pair already
  // decided (also by a concurrent reviewer) or whose entities already
  // resolve to one node is 409 before any graph write; an entity the access
  // does not show is 404.
  Status ConfirmMerge(const ctx::Context& c, uint64_t pair_id, const std::string& reviewer,
                      const std::string& reason, const ReviewAccess& access = {});
  Status RejectMerge(const ctx::Context& c, uint64_t pair_id, const std::string& reviewer, const std::string& reason,
                     const ReviewAccess& access = {});
  // Clears the merged mark of a merged graph node.
  Status SplitEntities(const ctx::Context& c, const std::string& node_id, const std::string& reviewer,
                       const ReviewAccess& access = {});

  // ---- steps of a run
  Result<std::vector<entityCandidate>> collectCandidates(const ctx::Context& c, const ResolutionJob& job);
  resolvedPairs resolveCandidates(const ctx::Context& c, const ResolutionJob& job,
                                  const std::vector<entityCandidate>& candidates);
  pairScore scorePair(const ctx::Context& c, bool model_enabled, const entityCandidate& a, const entityCandidate& b);
  Status clusterAndWriteGraph(const ctx::Context& c, const ResolutionJob& job, const std::vector<ResolutionPair>& pairs,
                              const std::vector<entityCandidate>& candidates);
  bool effectiveAIEnable(const ResolutionJob& job) const;
  Thresholds jobThresholds(const ResolutionJob& job) const;

  const Options& options() const { return options_; }

 private:
  Result<std::string> aiDecide(const ctx::Context& c, double fuzzy, const entityCandidate& a,
                               const entityCandidate& b, double& score);
  // Stores the job "failed" with the cause's text (a failed save is ignored).
  // Ends a running job (`claimed`: the row as the claim left it) with what
  // the run wrote into `job`; a job no longer running is left alone.
  Status finishJob(const ctx::Context& c, const ResolutionJob& claimed, ResolutionJob& job);
  void failJob(const ctx::Context& c, const ResolutionJob& claimed, ResolutionJob& job, const Error& cause);
  Status writeMergeLog(const ctx::Context& c, const db::Session& s, uint64_t job_id, uint64_t primary,
                       const std::vector<uint64_t>& secondary, const std::string& decision,
                       const std::string& reviewer, const std::string& reason);
  Result<fusion::FusedEntity> loadVisibleEntity(const ctx::Context& c, uint64_t id, const ReviewAccess& access);
  // The pair moved from awaiting review to `status` by a conditional
  // update; a pair decided meanwhile is 409 with its current state.
  Result<ResolutionPair> claimPair(const ctx::Context& c, const db::Session& s, const ResolutionPair& pair,
                                   std::string_view status,
                                   std::string_view decision, const std::string& reviewer, const std::string& reason,
                                   std::string_view action);

  db::Database db_;
  std::shared_ptr<graph::GraphStore> graph_;
  std::shared_ptr<LLMClassifier> classifier_;
  Options options_;
  std::string owner_;
};

std::shared_ptr<Resolver> NewResolver(db::Database db, std::shared_ptr<graph::GraphStore> graph,
                                      std::shared_ptr<LLMClassifier> classifier, Options options);

// Graph nodes whose member list ("entity_ids") names entities the start-up
// merge of stored duplicates deleted name the kept ones instead; a merge is
// marked done once the nodes are written, so a failed pass is done again
// at the next start. The number of nodes rewritten.
Result<int64_t> RepointMergedDuplicateNodes(const ctx::Context& c, const db::Database& db, graph::GraphStore& graph);

// ---- fused entities under review
// Its resolved node when set, else "resolved:<type>:<key>".
std::string resolvedNodeID(const fusion::FusedEntity& e);
// Its label property when a non-empty text, else its external ID, else
// "entity:<ID>".
std::string fusedEntityDisplayLabel(const fusion::FusedEntity& e);
// Its properties document as an object (empty when absent or unreadable).
Json propertiesOf(const fusion::FusedEntity& e);

// A graph node made from entities carries every classification they have
// (normalised, each once), so only a reader of all of them sees it; none
// when every one is blank. `classes` holds each member's, as
// fusion::FusedEntityClassifications reads them.
void CarryClassifications(Json& props, const std::vector<std::string>& classes);

}  // namespace vantri::brennic::resolution
