/*
 * Drives resolver jobs through a test database, an in-process graph store and a scripted language
 * model, then compares what a call returns with what was stored. Most tests add fused entities,
 * create a job, run it to its end and read back its pairs, clusters, graph nodes and entity rows.
 * The store's failure switch and the model's answer function let a test break or interrupt a run
 * at a chosen point. The last test leaves that fixture and checks recovery after a stopped process
 * on each database dialect, writing job rows by hand in place of running jobs.
 */
#include "products/brennic/resolution/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/db/crud.h"
#include "platform/instance/instance.h"
#include "platform/text/text.h"
#include "products/brennic/resolution/test_support.h"

namespace vantri::brennic::resolution {
namespace {

using testing::CodeOf;
using testing::Entity;

class JobTest : public testing::ResolutionTest {
 protected:
  // A failed read is recorded as a test failure and gives an empty list, so callers can index or
  // count without touching an error value. Callers that index check the size first with ASSERT.
  std::vector<ResolutionPair> Pairs(uint64_t job, const std::string& status = "") {
    auto p = resolver->GetPairs(c, job, status);
    EXPECT_TRUE(p);
    return p ? *p : std::vector<ResolutionPair>{};
  }
  std::vector<EntityCluster> Clusters(uint64_t job) {
    auto cl = resolver->GetClusters(c, job);
    EXPECT_TRUE(cl);
    return cl ? *cl : std::vector<EntityCluster>{};
  }
};

TEST_F(JobTest, CreateChecksItsRequest) {
  struct Case {
    const char* name;
    CreateJobRequest req;
    const char* code;
    const char* detail;
  };
  // The bounds are strict between candidate and accept, so 0.7 with 0.7 is refused. The NaN case
  // matters because any ordered comparison with NaN is false: a check asking "is it too large or
  // too small" would let it through, while one that demands the valid range rejects it.
  const Case cases[] = {
      {"blank name", {.Name = "  ", .EntityType = "person"}, "VALIDATION_ERROR", "解析作业 name 不能为空"},
      {"blank type", {.Name = "j", .EntityType = " "}, "VALIDATION_ERROR", "解析作业 entity_type 不能为空"},
      {"candidate equal to accept", {.Name = "j", .EntityType = "p", .Thresholds = Thresholds{0.7, 0.7}},
       "INVALID_REQUEST", "解析作业 thresholds 非法：须满足 0 < candidate < accept <= 1"},
      {"not a number", {.Name = "j", .EntityType = "p", .Thresholds = Thresholds{std::nan(""), 0.5}},
       "INVALID_REQUEST", "解析作业 thresholds 非法：须满足 0 < candidate < accept <= 1"},
  };
  for (const auto& t : cases) {
    auto r = resolver->CreateJob(c, t.req);
    ASSERT_FALSE(r) << t.name;
    EXPECT_EQ(CodeOf(r), t.code) << t.name;
    EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, t.detail) << t.name;
  }

  // Accept may be exactly 1, the inclusive upper bound. The stored name is the trimmed one, and
  // the thresholds appear in the config only when the request gave them.
  auto ok = resolver->CreateJob(c, {.Name = " people ", .EntityType = "person", .SourceIDs = std::vector<uint64_t>{3},
                                    .Thresholds = Thresholds{1, 0.5}});
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(ok->Name, "people");
  EXPECT_EQ(ok->Status, "pending");
  EXPECT_EQ(ok->Config.String(), R"({"enable_ai":false,"thresholds":{"accept":1,"candidate":0.5}})");
  EXPECT_EQ(ok->SourceIDs.String(), "[3]");
  auto plain = resolver->CreateJob(c, {.Name = "plain", .EntityType = "person"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Config.String(), R"({"enable_ai":false})");
  EXPECT_TRUE(plain->SourceIDs.Empty());

  // The name alone must be unique: another entity type does not help, and the clash is with the
  // trimmed form of " people " stored above.
  auto dup = resolver->CreateJob(c, {.Name = "people", .EntityType = "org"});
  EXPECT_EQ(CodeOf(dup), "BRENNIC_RESOLUTION_JOB_DUPLICATE");
  EXPECT_EQ(ierr::AsQuendel(dup.error())->Detail, "同名解析作业 \"people\" 已存在");
  EXPECT_EQ(CodeOf(resolver->GetJob(c, 999)), "BRENNIC_RESOLUTION_JOB_NOT_FOUND");
}

TEST_F(JobTest, CandidatesAreNodesOfTheTypeAndSources) {
  const uint64_t a = Add({.external_id = "A", .props = {{"label", "Ann"}}, .source = 1});
  const uint64_t b = Add({.external_id = "B", .props = {{"label", nullptr}}, .source = 2});
  Add({.external_id = "C", .type = "org", .source = 1});
  Add({.external_id = "A->B", .source = 1, .schema = "edge"});
  // This entity has neither a label nor an external ID, to show what the candidate's label becomes
  // when both sources are empty.
  const uint64_t d = Add({.source = 3});
  struct Case {
    std::optional<std::vector<uint64_t>> sources;
    std::vector<uint64_t> want;
  };
  // No source list and an empty one both mean every source; an empty list must not turn into a
  // filter that matches nothing. The org entity and the edge record stay out even though source 1
  // is included.
  const Case cases[] = {{std::nullopt, {a, b, d}}, {std::vector<uint64_t>{}, {a, b, d}},
                        {std::vector<uint64_t>{2, 3}, {b, d}}};
  for (const auto& t : cases) {
    auto job = NewJob({.SourceIDs = t.sources});
    auto cands = resolver->collectCandidates(c, job);
    ASSERT_TRUE(cands);
    std::vector<uint64_t> ids;
    for (const auto& cand : *cands) ids.push_back(cand.ID);
    EXPECT_EQ(ids, t.want);
  }
  auto all = resolver->collectCandidates(c, NewJob({}));
  ASSERT_TRUE(all && all->size() == 3);
  // A null label property counts as no label, so B falls back to its external ID. With neither,
  // the candidate label stays empty, unlike the display label with its "entity:<ID>" form, and the
  // empty label goes to the "?" bucket.
  EXPECT_EQ((*all)[0].Label, "Ann");
  EXPECT_EQ((*all)[1].Label, "B");
  EXPECT_EQ((*all)[2].Label, "");
  EXPECT_EQ(entityNameBucket((*all)[2].Label), "?");
}

TEST_F(JobTest, RunClustersMergedPairsIntoRepresentativeNodes) {
  // 1-2 and 2-3 merge through shared fingerprints, 3-4 only through a rule
  // hit sent to review; 5 and 6 share an external ID.
  const uint64_t e1 = Add({.external_id = "E-9", .props = {{"label", "Wang Wei"}, {"org", "Acme"}}, .fingerprint = "f1"});
  // (A fingerprint is unique within a source: its twins come from others.)
  const uint64_t e2 = Add({.props = {{"label", "Wang W."}, {"org", "Other"}, {"city", "BJ"}, {"role", "cfo"}},
                           .source = 2, .fingerprint = "f1"});
  const uint64_t e3 = Add({.external_id = "W3", .props = {{"label", "W Wang"}}, .source = 3, .fingerprint = "f1"});
  const uint64_t e5 = Add({.props = {{"label", "Li"}}, .fingerprint = "f5"});
  const uint64_t e6 = Add({.props = {{"label", "Li"}}, .source = 2, .fingerprint = "f5"});
  auto job = NewJob({});
  auto run = resolver->RunJob(c, job);
  ASSERT_TRUE(run) << ErrorText(run.error());
  EXPECT_EQ(run->Status, "completed");
  EXPECT_EQ(run->TotalCandidates, 5);
  // The three f1 twins give the pairs e1-e2, e1-e3 and e2-e3, and the two f5 twins give one more:
  // 3 + 1 = 4.
  EXPECT_EQ(run->AutoMerged, 4);
  ASSERT_TRUE(run->FinishedAt && run->StartedAt);

  auto clusters = Clusters(job.ID);
  ASSERT_EQ(clusters.size(), 2u);
  // e2 has the most non-empty properties: its fingerprint keys the node.
  EXPECT_EQ(clusters[0].EntityIDs.String(), fmt::format("[{},{},{}]", e1, e2, e3));
  // e2 has four filled properties against two for e1 and one for e3. The key comes from that
  // richest member alone, so e1's external ID "E-9" does not appear although e1 has the lowest ID.
  EXPECT_EQ(clusters[0].RepresentativeID, "resolved:person:f1");
  EXPECT_DOUBLE_EQ(clusters[0].SimilarityScore, 1.0);
  EXPECT_EQ(clusters[0].Status, "auto");
  EXPECT_EQ(clusters[1].RepresentativeID, fmt::format("resolved:person:f5"));

  auto node = store->GetNode(c, "resolved:person:f1");
  ASSERT_TRUE(node) << ErrorText(node.error());
  EXPECT_EQ(node->Type, "person");
  // The label follows the representative e2, while the properties below are merged in ID order.
  // That is why the node reads "Wang W." but has e1's "Acme" and not e2's "Other".
  EXPECT_EQ(node->Label, "Wang W.");
  // The lowest-ID member that has a key gives its value.
  EXPECT_EQ(node->Properties["org"], "Acme");
  EXPECT_EQ(node->Properties["city"], "BJ");
  EXPECT_EQ(node->Properties["entity_ids"], Json({e1, e2, e3}));
  // Each member points back at the node, which lets later steps find the node from any entity of
  // the cluster.
  for (uint64_t id : {e1, e2, e3}) {
    EXPECT_EQ(Stored(id).ResolvedEntityID, "resolved:person:f1");
    EXPECT_EQ(Stored(id).Status, "resolved");
  }
  EXPECT_EQ(Stored(e6).ResolvedEntityID, "resolved:person:f5");

  // A second run replaces the first run's pairs and clusters.
  const size_t first = Pairs(job.ID).size();
  // Entities already marked resolved must still be candidates, otherwise the second run would find
  // nothing. The counters start afresh too: auto merged stays 4 and does not become 8.
  auto again = resolver->RunJob(c, *run);
  ASSERT_TRUE(again);
  EXPECT_EQ(Pairs(job.ID).size(), first);
  EXPECT_EQ(Clusters(job.ID).size(), 2u);
  auto stats = resolver->GetStats(c, job.ID);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Clusters, 2);
  EXPECT_EQ(stats->AutoMerged, 4);
  (void)e5;
}

// A representative node carries every member's classification: a public
// and a secret record of one external ID give a node that only a reader of
// both sees; members without one leave a node unclassified.
TEST_F(JobTest, ARepresentativeNodeCarriesEveryMembersClassification) {
  struct Case {
    const char* first;   // classification of the lower-ID member ("" none)
    const char* second;
    Json want;           // the node's classification (null: none)
  };
  // Values are trimmed and lower-cased before they are compared, so "secret" and "SECRET" collapse
  // into one, stored as a plain string and not as a list. A blank member counts as "unclassified"
  // as soon as another member has a classification.
  const Case cases[] = {
      {"public", "secret", Json({"public", "secret"})},
      {"", "Secret ", Json({"unclassified", "secret"})},
      {"secret", "SECRET", "secret"},
      {"", "", nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    // The external ID doubles as the entity type, so entities left by earlier cases are not
    // candidates of this case's job. The first node is therefore "resolved:X-1:X-1".
    const std::string ext = "X-" + std::to_string(++n);
    auto props = [&](const char* cls, const char* name) {
      Json p{{"label", name}, {"phone", "1380000000" + std::to_string(n)}};
      if (*cls) p["classification"] = cls;
      return p;
    };
    const uint64_t shown = Add({.external_id = ext, .props = props(k.first, "Ann Public"), .type = ext});
    const uint64_t hidden = Add({.external_id = ext, .props = props(k.second, "Ann Hidden"), .type = ext, .source = 2});
    auto run = resolver->RunJob(c, NewJob({.EntityType = ext}));
    ASSERT_TRUE(run) << ErrorText(run.error());
    auto node = store->GetNode(c, "resolved:" + ext + ":" + ext);
    ASSERT_TRUE(node) << ErrorText(node.error());
    // A node without the key reads as null here, which is what the last case expects.
    const Json got = node->Properties.contains("classification") ? node->Properties["classification"] : Json();
    EXPECT_EQ(got, k.want) << k.first << "/" << k.second;
    EXPECT_EQ(node->Properties["entity_ids"], Json({shown, hidden}));
  }
}

TEST_F(JobTest, EachClusterScoresTheMeanOfItsOwnMergedPairs) {
  std::vector<entityCandidate> cands;
  for (uint64_t id = 1; id <= 5; ++id) cands.push_back({.ID = id, .ExternalID = "x" + std::to_string(id)});
  auto pair = [](uint64_t a, uint64_t b, double score, const char* status) {
    return ResolutionPair{.EntityAID = a, .EntityBID = b, .SimilarityScore = score, .Status = status};
  };
  // Pairs 1-2 and 2-3 give cluster 1, 2, 3 the mean (0.92 + 1.0) / 2 = 0.96; pair 4-5 alone gives
  // 0.94. The review pair 3-4 must neither bridge the two clusters nor lower a mean. Pair 2-3
  // comes last on purpose, so a cluster still grows after the next one has begun.
  const std::vector<ResolutionPair> pairs = {pair(1, 2, 0.92, "auto_merged"), pair(4, 5, 0.94, "auto_merged"),
                                             pair(3, 4, 0.8, "review"), pair(2, 3, 1.0, "auto_merged")};
  auto job = RunningJob({});
  ASSERT_TRUE(resolver->clusterAndWriteGraph(c, job, pairs, cands));
  auto clusters = Clusters(job.ID);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].EntityIDs.String(), "[1,2,3]");
  EXPECT_NEAR(clusters[0].SimilarityScore, 0.96, 1e-12);
  EXPECT_EQ(clusters[1].EntityIDs.String(), "[4,5]");
  EXPECT_NEAR(clusters[1].SimilarityScore, 0.94, 1e-12);
}

TEST_F(JobTest, ReviewedPairsStayOutOfClustersAndModelMergesJoinThem) {
  // 1-2 auto merged, 2-3 sent for review: the cluster is [1, 2]; the model
  // merges 4-5 (status "ai_reviewed", decision "合并"), which clusters too.
  const uint64_t e1 = Add({.props = {{"label", "z s"}}, .fingerprint = "z"});
  const uint64_t e2 = Add({.props = {{"label", "ZS"}}, .source = 2, .fingerprint = "z"});
  // "zs" are the pinyin initials of this name (Zhang Shan), a likeness that is sent to review and
  // not merged.
  const uint64_t e3 = Add({.props = {{"label", "张山"}}});
  const uint64_t e4 = Add({.external_id = "m1", .props = {{"label", "martha"}}});
  const uint64_t e5 = Add({.external_id = "m2", .props = {{"label", "marhta"}}});
  // The answer depends on the prompt: only a prompt with both spellings gets a merging verdict, so
  // any other doubtful pair put to the model is turned down.
  model->answer = [](const std::string& prompt) -> Result<std::string> {
    if (prompt.find("martha") != std::string::npos && prompt.find("marhta") != std::string::npos)
      return std::string(R"({"same": true, "score": 0.97, "reason": "typo"})");
    return std::string(R"({"same": false, "score": 0.1, "reason": "no"})");
  };
  auto job = NewJob({.EnableAI = true});
  auto run = resolver->RunJob(c, job);
  ASSERT_TRUE(run) << ErrorText(run.error());
  auto clusters = Clusters(job.ID);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].EntityIDs.String(), fmt::format("[{},{}]", e1, e2));
  EXPECT_EQ(clusters[1].EntityIDs.String(), fmt::format("[{},{}]", e4, e5));
  // Both members have one property, and here the tie goes to the lower ID, e4, whose external ID
  // m1 becomes the key.
  EXPECT_EQ(clusters[1].RepresentativeID, "resolved:person:m1");
  EXPECT_DOUBLE_EQ(clusters[1].SimilarityScore, 0.97);
  // A pair that awaits review leaves its entity unresolved; only a confirmed merge may write the
  // graph for it.
  EXPECT_TRUE(Stored(e3).ResolvedEntityID.empty());
  auto reviews = Pairs(job.ID, "review");
  ASSERT_FALSE(reviews.empty());
  EXPECT_EQ(reviews[0].EntityBID, e3);
  // The scripted model always answers with a readable verdict, so the counter must equal the
  // number of prompts.
  EXPECT_EQ(run->AIDecided, static_cast<int64_t>(model->prompts.size()));
}

TEST_F(JobTest, RunsExcludeEachOtherAndCloseOnRestart) {
  auto job = NewJob({});
  // The row is changed behind the resolver's back, while the local job copy keeps its old status.
  // The refusal that follows must therefore come from the stored row and not from the argument.
  ASSERT_TRUE(db().Exec(c, "UPDATE resolution_jobs SET status = 'running' WHERE id = ?", {job.ID}));
  auto second = resolver->RunJob(c, job);
  EXPECT_EQ(CodeOf(second), "BRENNIC_RESOLUTION_JOB_RUNNING");
  auto closed = resolver->FailInterruptedJobs(c);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 1);
  auto stored = resolver->GetJob(c, job.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->Error, "服务重启中断");
  // A failed job runs again; without candidates it completes empty.
  auto run = resolver->RunJob(c, *stored);
  ASSERT_TRUE(run) << ErrorText(run.error());
  EXPECT_EQ(run->Status, "completed");
  EXPECT_EQ(run->Error, "");
  // The counters cannot be negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(run->TotalCandidates + run->MatchedPairs + run->AutoMerged + run->PendingReview + run->AIDecided, 0);
  EXPECT_TRUE(Pairs(job.ID).empty());
}

TEST_F(JobTest, GraphRefusalFailsTheRunWithItsText) {
  Add({.props = {{"label", "Ann"}}, .fingerprint = "a"});
  Add({.props = {{"label", "Anne"}}, .source = 2, .fingerprint = "a"});
  auto job = NewJob({});
  // The upsert fails only once the run reaches the graph, after candidates were counted and pairs
  // stored. What remains afterwards shows the order of the steps: pairs first, then the node, then
  // the cluster rows.
  store->fail_upsert = true;
  auto run = resolver->RunJob(c, job);
  ASSERT_FALSE(run);
  auto stored = resolver->GetJob(c, job.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->Error,
            "写代表节点 resolved:person:a: BRENNIC_GRAPH_PERSIST_FAILED: disk full");
  EXPECT_EQ(stored->TotalCandidates, 2);
  // The pairs of the failed run stay; no cluster was written.
  EXPECT_EQ(Pairs(job.ID).size(), 1u);
  EXPECT_TRUE(Clusters(job.ID).empty());
}

TEST_F(JobTest, StatsCountRejectionsNow) {
  const uint64_t a = Add({.props = {{"label", "zs"}}});
  const uint64_t b = Add({.props = {{"label", "张山"}}});
  auto job = NewJob({});
  ASSERT_TRUE(resolver->RunJob(c, job));
  auto pending = Pairs(job.ID, "review");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].EntityAID, a);
  EXPECT_EQ(pending[0].EntityBID, b);
  ASSERT_TRUE(resolver->RejectMerge(c, pending[0].ID, "u1", ""));
  auto stats = resolver->GetStats(c, job.ID);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Rejected, 1);
  // The run's counters stay as the run left them, while rejections are counted from the pairs when
  // asked. The same pair is thus in both figures, 1 pending and 1 rejected, and they must not be
  // added up.
  EXPECT_EQ(stats->PendingReview, 1);
  EXPECT_EQ(stats->MatchedPairs, 1);
}

// A run records this process as the job's owner, so that a recovery pass
// leaves it running; once another process took the job over (a pass of its
// own closed it and its run claimed it), this run's end leaves the row alone.
TEST_F(JobTest, ARunIsItsOwnersUntilAnotherProcessTakesTheJobOver) {
  auto self = instance::Join(c, db(), "brennic", {}, {.sole = false});
  ASSERT_TRUE(self) << ErrorText(self.error());
  resolver->SetOwner((*self)->ID());
  Add({.external_id = "m1", .props = {{"label", "martha"}}});
  Add({.external_id = "m2", .props = {{"label", "marhta"}}});
  auto job = NewJob({.EnableAI = true});
  auto row = [&](const char* column) {
    auto r = db().QueryRow(c, std::string("SELECT ") + column + " FROM resolution_jobs WHERE id = ?", {job.ID});
    return r ? std::string(r->Text(0)) : ErrorText(r.error());
  };
  // Stays unset until the model is first asked, so the pass and the takeover happen once however
  // many prompts follow.
  std::optional<Result<int64_t>> pass;
  std::string status_after_pass, owner_during_run;
  // The model is called in the middle of the run, after the claim and before the outcome is
  // stored, which gives the test a point at which the job is really running.
  model->answer = [&](const std::string&) -> Result<std::string> {
    if (!pass) {
      auto gone = (*self)->GoneOwners(c, "owner", "started_at");
      pass = gone ? resolver->FailInterruptedJobs(c, *gone) : Result<int64_t>(std::unexpected(gone.error()));
      status_after_pass = row("status");
      owner_during_run = row("owner");
      // Only the owner changes and the status remains "running", so an ending run that checked the
      // status alone would overwrite the new owner's job.
      EXPECT_TRUE(db().Exec(c, "UPDATE resolution_jobs SET owner = 'another-process' WHERE id = ?", {job.ID}));
    }
    return std::string(R"({"same": true, "score": 0.97, "reason": "typo"})");
  };
  auto run = resolver->RunJob(c, job);
  ASSERT_TRUE(run) << ErrorText(run.error());
  ASSERT_TRUE(pass && *pass) << (pass ? ErrorText(pass->error()) : "the model was not asked");
  EXPECT_EQ(**pass, 0);
  EXPECT_EQ(status_after_pass, "running");
  EXPECT_EQ(owner_during_run, (*self)->ID());
  // The run itself returned success, yet its "completed" was not written over the row now owned by
  // another process.
  EXPECT_EQ(row("status"), "running");
  EXPECT_EQ(row("owner"), "another-process");
}

// At a recovery pass, on every database, the jobs of a gone process fail,
// also those it started after this process did; those of this process and
// of a live peer go on. A job without an owner (of an earlier release)
// fails only when its run started before every live process.
class RecoveryTest : public vantri::testing::DialectTest {};

TEST_P(RecoveryTest, APassFailsOnlyTheJobsOfAGoneProcess) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(AutoMigrate(ctx, db));
  auto peer = instance::Join(ctx, db, "brennic", {}, {.heartbeat = 1h, .host = "other-host", .sole = false});
  ASSERT_TRUE(peer) << ErrorText(peer.error());
  auto self = instance::Join(ctx, db, "brennic", {}, {.heartbeat = 1h, .sole = false});
  ASSERT_TRUE(self) << ErrorText(self.error());
  // Closing interrupted jobs needs only the database, so the graph store and the model may be
  // null.
  auto resolver = NewResolver(db, nullptr, nullptr, {});
  resolver->SetOwner((*self)->ID());
  // Taken after both processes joined. The "gone" job thus started later than either of them and
  // can fail only because of its owner, not because of its age.
  const Time now = text::Now();
  struct Case {
    std::string name, status, owner;
    std::optional<Time> started;
    std::string want;
    // A job defined long before this run of it.
    bool defined_earlier = false;
  };
  // Rows without an owner are judged by the start of their run: an hour ago fails, a minute ahead
  // goes on, and no start time at all counts as interrupted.
  const std::vector<Case> cases{
      {"gone", "running", "a-gone-process", now, "failed"},
      {"gone-completed", "completed", "a-gone-process", now, "completed"},
      {"peer", "running", (*peer)->ID(), now, "running"},
      {"self", "running", (*self)->ID(), now, "running"},
      {"unowned-older", "running", "", now - 1h, "failed"},
      {"unowned-unstarted", "running", "", std::nullopt, "failed"},
      {"unowned-newer", "running", "", now + 1min, "running", true},
  };
  for (const auto& tc : cases) {
    ResolutionJob job{.Name = tc.name, .EntityType = "person", .Status = tc.status, .StartedAt = tc.started,
                      .Owner = tc.owner};
    ASSERT_TRUE(db::Insert(ctx, db, job)) << tc.name;
    if (tc.defined_earlier) {
      // Moving the creation time an hour back, while the run's start lies ahead, shows that the
      // start decides: judged by its creation, this job would wrongly fail.
      ASSERT_TRUE(db.Exec(ctx, "UPDATE resolution_jobs SET created_at = ? WHERE id = ?", {now - 1h, job.ID}));
    }
  }
  auto gone = (*self)->GoneOwners(ctx, "owner", "started_at");
  ASSERT_TRUE(gone) << ErrorText(gone.error());
  auto closed = resolver->FailInterruptedJobs(ctx, *gone);
  ASSERT_TRUE(closed) << ErrorText(closed.error());
  // The three are "gone", "unowned-older" and "unowned-unstarted"; the completed job of the gone
  // process is not touched, as only running jobs are closed.
  EXPECT_EQ(*closed, 3);
  for (const auto& tc : cases) {
    auto row = db.QueryRow(ctx, "SELECT status, error FROM resolution_jobs WHERE name = ?", {tc.name});
    ASSERT_TRUE(row) << ErrorText(row.error());
    EXPECT_EQ(row->Text(0), tc.want) << tc.name;
    if (tc.want == "failed") {
      EXPECT_EQ(row->Text(1), std::string(kRestartInterrupted)) << tc.name;
    }
  }
}

// A parameterised test runs only when it is instantiated, here with the database dialects as its
// parameters.
VT_INSTANTIATE_DIALECTS(RecoveryTest);

}  // namespace
}  // namespace vantri::brennic::resolution
