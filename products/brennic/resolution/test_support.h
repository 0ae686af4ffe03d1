// Fixtures of the resolution tests: a fresh SQLite database with the
// ingestion and resolution tables, the snapshot graph store in a temp
// folder behind a switch that makes its writes fail, and a scripted model.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/crud.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/disk.h"
#include "products/brennic/resolution/resolver.h"
#include "testing/testdb.h"

namespace vantri::brennic::resolution::testing {

// The store of `inner`, whose node writes and merges fail on demand.
class FaultyStore final : public graph::GraphStore {
 public:
  // Holds a share of the wrapped store. With both switches off, calls pass through to it with
  // their arguments and results unchanged.
  explicit FaultyStore(std::shared_ptr<graph::GraphStore> inner) : inner_(std::move(inner)) {}
  // While set, UpsertNode fails before the inner store sees the node. Edges are not affected, so a
  // test can break node writes alone.
  bool fail_upsert = false;
  bool fail_merge = false;
  // Counts the merges handed on to the inner store. A merge refused by fail_merge is not counted;
  // one that the inner store itself turns down is.
  int merges = 0;

  Status Close() override { return inner_->Close(); }
  graph::GraphCount Count(const ctx::Context& c) override { return inner_->Count(c); }
  Status DeleteEdge(const ctx::Context& c, const std::string& id) override { return inner_->DeleteEdge(c, id); }
  Status DeleteNode(const ctx::Context& c, const std::string& id) override { return inner_->DeleteNode(c, id); }
  Status Flush(const ctx::Context& c) override { return inner_->Flush(c); }
  Result<graph::GraphEdge> GetEdge(const ctx::Context& c, const std::string& id) override {
    return inner_->GetEdge(c, id);
  }
  Result<std::vector<graph::GraphNode>> GetNeighbors(const ctx::Context& c, const std::string& id, int d) override {
    return inner_->GetNeighbors(c, id, d);
  }
  Result<std::vector<graph::GraphEdge>> GetNeighborsWithEdges(const ctx::Context& c, const std::string& id) override {
    return inner_->GetNeighborsWithEdges(c, id);
  }
  Result<graph::GraphNode> GetNode(const ctx::Context& c, const std::string& id) override {
    return inner_->GetNode(c, id);
  }
  Status Health(const ctx::Context& c) override { return inner_->Health(c); }
  Result<std::vector<graph::GraphEdge>> ListEdges(const ctx::Context& c) override { return inner_->ListEdges(c); }
  Result<std::vector<graph::GraphNode>> ListNodes(const ctx::Context& c) override { return inner_->ListNodes(c); }
  Status MergeNode(const ctx::Context& c, const std::string& primary, const std::vector<std::string>& secondary) override {
    // Refused ahead of the counter and the inner store, so the graph stays as it was. The error
    // carries ErrPersistence, the same code a refused node write gives.
    if (fail_merge) return Fail(ierr::New(graph::ErrPersistence, "merge refused"));
    ++merges;
    return inner_->MergeNode(c, primary, secondary);
  }
  Result<graph::GraphStats> Stats(const ctx::Context& c) override { return inner_->Stats(c); }
  Result<graph::Subgraph> SubgraphFilter(const ctx::Context& c, const graph::SubgraphFilterOptions& o) override {
    return inner_->SubgraphFilter(c, o);
  }
  Status UpsertEdge(const ctx::Context& c, graph::GraphEdge e) override { return inner_->UpsertEdge(c, std::move(e)); }
  Status UpsertNode(const ctx::Context& c, graph::GraphNode n) override {
    if (fail_upsert) return Fail(ierr::New(graph::ErrPersistence, "disk full"));
    return inner_->UpsertNode(c, std::move(n));
  }
  // The inner store's own number, so a write refused here does not change it.
  std::uint64_t Revision() const override { return inner_->Revision(); }

 private:
  std::shared_ptr<graph::GraphStore> inner_;
};

// Answers each prompt with `answer` and keeps what it was asked.
class ScriptedModel final : public LLMClassifier {
 public:
  // Replace this to script a run: it may choose its answer by the prompt, or return an error to
  // play a failing model. The default agrees to every pair with a score of 0.93.
  std::function<Result<std::string>(const std::string& prompt)> answer = [](const std::string&) {
    return Result<std::string>(R"({"same": true, "score": 0.93, "reason": "same"})");
  };
  // Grows in step with tasks, one entry a call, so prompts[i] was asked for tasks[i]. Both are
  // filled before `answer` runs, so a call that fails is still on record.
  std::vector<std::string> prompts;
  std::vector<std::string> tasks;

  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    prompts.push_back(prompt);
    tasks.push_back(task);
    return answer(prompt);
  }
};

// A fused entity to store.
struct Entity {
  std::string external_id{};
  Json props = Json::object();
  std::string type = "person";
  uint64_t source = 1;
  std::string schema = "node";
  // Left blank, Add makes one up. Set it when the test depends on the value, such as two sources
  // sharing a fingerprint.
  std::string fingerprint{};
  std::string resolved{};
  Json raw = nullptr;  // the record as read (null: none)
};

// SetUp builds a new database, graph folder, store and model for each test and then a resolver
// over them. The resolver gets the same store and model the test holds, so switching on fail_merge
// or replacing the model's answer takes effect without a Rebuild.
class ResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs running side by side apart, and the test name keeps the
    // tests of one program apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("brennic-resolution-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder of this name, and its graph.json
    // would otherwise be loaded into this test's store.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    // An optional, because the database exists only once SetUp has opened it; db() may not be
    // called before this line.
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(fusion::AutoMigrate(c, db()));
    ASSERT_TRUE(AutoMigrate(c, db()));
    auto disk = graph::NewDiskGraphStore((dir_ / "graph.json").string());
    ASSERT_TRUE(disk) << ErrorText(disk.error());
    store = std::make_shared<FaultyStore>(*disk);
    model = std::make_shared<ScriptedModel>();
    Rebuild({});
  }

  void TearDown() override {
    // The resolver was given the store, so it goes first and the store's reset can then drop the
    // last reference before the folder is deleted. The database outlives both, as tdb_ goes with
    // the fixture. This also runs after a failed SetUp, when the pointers may still be null, which
    // reset allows.
    resolver.reset();
    store.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new resolver over the same database, store and model.
  void Rebuild(Options options, bool with_model = true) {
    // Without a model the resolver gets null, while `model` itself stays set, so a later Rebuild
    // can bring it back.
    resolver = NewResolver(db(), store, with_model ? model : nullptr, std::move(options));
  }

  const db::Database& db() const { return tdb_->db(); }
  // Numbers the made-up fingerprints: the first blank one becomes "~1", the next "~2". Rows that
  // bring their own do not advance it.
  int rows_ = 0;

  // Writes the row straight to the table, past the resolver, and returns the ID the insert gave
  // it. A failed insert marks the test as failed but does not stop it.
  uint64_t Add(const Entity& e) {
    fusion::FusedEntity row{.SourceID = e.source, .BatchID = 1, .ExternalID = e.external_id,
                            .EntityType = e.type, .SchemaType = e.schema,
                            .Properties = fusion::ToJSONSorted(e.props),
                            .Raw = e.raw.is_null() ? fusion::JSON{} : fusion::ToJSONSorted(e.raw),
                            // Unique per source: a blank one is made unique.
                            .Fingerprint = e.fingerprint.empty() ? "~" + std::to_string(++rows_) : e.fingerprint,
                            .ResolvedEntityID = e.resolved};
    auto st = db::Insert(c, db(), row);
    EXPECT_TRUE(st) << (st ? "" : ErrorText(st.error()));
    return row.ID;
  }

  fusion::FusedEntity Stored(uint64_t id) {
    // Two layers: the outer result fails when the query does, the inner value is empty when no row
    // has this ID. Either one fails the test and yields a default entity, so the caller can go on
    // without dereferencing nothing.
    auto e = db::First<fusion::FusedEntity>(c, db(), "id = ?", {id});
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : fusion::FusedEntity{};
  }

  ResolutionJob NewJob(CreateJobRequest req) {
    // Only blank names take a number, so the first unnamed job is "job-1" even after a named one.
    if (req.Name.empty()) req.Name = "job-" + std::to_string(++jobs_);
    if (req.EntityType.empty()) req.EntityType = "person";
    auto job = resolver->CreateJob(c, req);
    EXPECT_TRUE(job) << (job ? "" : ErrorText(job.error()));
    return job ? *job : ResolutionJob{};
  }

  // The job as a run's claim leaves it (running, started now): the steps of
  // a run write only for such a job.
  ResolutionJob RunningJob(CreateJobRequest req) {
    ResolutionJob job = NewJob(std::move(req));
    // Changed on the copy and then saved, so the job returned agrees with its row.
    job.Status = "running";
    job.StartedAt = db::detail::NowForWrite();
    EXPECT_TRUE(db::Save(c, db(), job));
    return job;
  }

  // A stored pair awaiting review (or in any state given).
  ResolutionPair AddPair(uint64_t a, uint64_t b, std::string status = "review", std::string decision = "待审",
                         uint64_t job = 7, std::string reason = "R") {
    // Job 7 is only a number here: no job row is made for it. A test that needs the job itself
    // passes the ID of one from NewJob.
    ResolutionPair p{.JobID = job, .EntityAID = a, .EntityBID = b, .SimilarityScore = 0.8,
                     .Status = std::move(status), .Decision = std::move(decision), .Reason = std::move(reason)};
    EXPECT_TRUE(db::Insert(c, db(), p));
    return p;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<FaultyStore> store;
  std::shared_ptr<ScriptedModel> model;
  std::shared_ptr<Resolver> resolver;

 private:
  std::filesystem::path dir_;
  std::optional<vantri::testing::TestDB> tdb_;
  int jobs_ = 0;
};

// The coded error of a failed result ("" when it succeeded or is another).
template <class R>
std::string CodeOf(const R& r) {
  if (r) return "";
  auto q = ierr::AsQuendel(r.error());
  // An error without a code comes back as its text in angle brackets, so it can't be taken for the
  // empty string of a success, and a failed comparison shows what went wrong.
  return q ? q->Code : "<" + ErrorText(r.error()) + ">";
}

}  // namespace vantri::brennic::resolution::testing
