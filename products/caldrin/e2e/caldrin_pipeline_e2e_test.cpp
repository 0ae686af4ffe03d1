// The real caldrin program running a cron pipeline over its demo warehouse.
// The definition and its rule are written through the pipeline and quality
// services on the program's platform database, while the program is
// stopped (and the rule changed while it runs), so that the restart finds
// them. The sqlite3
// program reads the runs, the issues, the lineage and the target table.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/pipeline/service.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/poll.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// Drives a scheduled pipeline from definition to loaded table across three starts of the program
// on the same database files. The first start creates the databases. With the program stopped, the
// test writes a pipeline, an error rule its result breaks and an unfinished run. After the second
// start it expects the unfinished run to be closed, the new runs to be blocked with the target
// untouched, and the table to be replaced once the rule is only a warning. The third start shows
// that the schedule outlives the process.
constexpr const char* kKey = "e2e-signing-key-5b2e8d1f4a7c9e3b6d0f2a5c8e1b4d7f";
// Compared in full with the end of the run's error. The count is 1 because the test makes a single
// rule.
constexpr const char* kBlocked =
    "1 quality rule(s) with severity=error violated (target object sync skipped, issues isolated)";

// Each start gets the same key.
testing::ProgramLaunch launch() { return SQLiteLaunch(kKey); }

// Lets the pipeline service look up object types through the ontology repository. It takes its own
// Database value and passes the repository's result on unchanged, errors and empty results
// included.
class ontologyTypes final : public pipeline::ObjectTypeReader {
 public:
  explicit ontologyTypes(db::Database db) : repo_(std::move(db)) {}
  Result<std::optional<ontology::OntologyObjectType>> GetObjectTypeByID(const ctx::Context& c, uint64_t id) override {
    return repo_.GetObjectTypeByID(c, id);
  }

 private:
  ontology::OntologyRepository repo_;
};

TEST(CaldrinPipelineE2E, CronPipelineGatedByQualityRulesLoadsTheObjectTable) {
  testing::ProgramProcess proc(CaldrinProgram());
  ASSERT_TRUE(proc.Start(launch()));
  // The first run is needed only for the files it leaves: the data source and object type queried
  // below come from it.
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  const auto platform_file = proc.WorkDir() / "data" / "caldrin_platform.db";
  const auto warehouse = proc.WorkDir() / "data" / "caldrin_demo.db";

  const ctx::Context bg = ctx::Background();
  auto platform = db::Database::Open("sqlite://" + platform_file.string());
  ASSERT_TRUE(platform);
  // Scalar subqueries give one row even if a name is missing, with NULL in that place.
  auto ids = platform->QueryRow(bg, "SELECT (SELECT id FROM data_sources WHERE name = 'caldrin_demo_warehouse'), "
                                    "(SELECT id FROM ontology_object_types WHERE name = 'customer')");
  ASSERT_TRUE(ids);
  const auto source_id = static_cast<uint64_t>(*db::ToInt((*ids)[0]));
  const auto type_id = static_cast<uint64_t>(*db::ToInt((*ids)[1]));
  // The product is zero if either id is, so one check covers both.
  ASSERT_GT(source_id * type_id, 0u);

  auto quality = pipeline::NewQualityService(*platform);
  // The pipeline made below fires every two seconds and repeats its steps on each run, so the drop
  // has to come before the build: CREATE TABLE fails if the table is still there from the last
  // run.
  auto pipelines = pipeline::NewPipelineServiceWithLineage(*platform, std::make_shared<ontologyTypes>(*platform),
                                                           nullptr, quality, nullptr);
  // The third customer's region becomes null in the result.
  auto id = pipelines->CreatePipeline(
      bg, {.Name = "customer snapshot",
           .SourceConnectorID = source_id,
           .TargetObjectTypeID = type_id,
           .SQLSteps = {{"drop", "DROP TABLE IF EXISTS pl_customer_snapshot", "update"},
                        {"build",
                         "CREATE TABLE pl_customer_snapshot AS SELECT customer_id, name, CASE WHEN customer_id = 3 "
                         "THEN NULL ELSE region END AS region, credit_score FROM customers",
                         "create_table_as"}},
           .WriteMode = "snapshot_replace",
           .TriggerType = "cron",
           .CronExpr = "*/2 * * * * *"});
  ASSERT_TRUE(id) << ErrorText(id.error());
  // The rule is tied to this pipeline by its id. The build step gives customer 3 a null region, so
  // the rule finds exactly one bad row.
  auto rule = quality->CreateRule(bg, {.Name = "region present", .ScopeType = "pipeline", .ScopeID = *id,
                                       .RuleType = "null", .Config = {.Column = "region"}, .Severity = "error"});
  ASSERT_TRUE(rule) << ErrorText(rule.error());
  // A run the stopped process left behind.
  pipeline::PipelineRun left{.PipelineID = *id, .Status = "running", .TriggeredBy = "cron"};
  // Has to be stored before the restart, which is what closes it. The queries below use left.ID,
  // so the insert must fill it in.
  ASSERT_TRUE(db::Insert(bg, *platform, left));

  ASSERT_TRUE(proc.Start(launch()));
  const std::string pid = std::to_string(*id);
  // Read once without polling: the old run must already be closed when Start returns.
  EXPECT_EQ(Sqlite3Lines(platform_file, "SELECT status || '|' || error FROM pipeline_runs WHERE id = " +
                                       std::to_string(left.ID)),
            "failed|服务重启中断");
  std::string failed;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        // The id bound leaves out the run inserted above. Blocked runs pile up every two seconds,
        // so the oldest is taken to keep the result steady.
        failed = Sqlite3Lines(platform_file, "SELECT triggered_by || '|' || rows_in || '|' || rows_out || '|' || error "
                                        "FROM pipeline_runs WHERE status = 'failed' AND error LIKE '%quality rule%' AND "
                                        "pipeline_id = " + pid + " AND id > " + std::to_string(left.ID) +
                                            " ORDER BY id LIMIT 1");
        return !failed.empty();
      },
      30s))
      << proc.LogTail();
  // Three rows were read and three built; the rule stops the load, not the steps before it.
  EXPECT_EQ(failed, std::string("cron|3|3|") + kBlocked);
  EXPECT_EQ(Sqlite3Lines(platform_file, "SELECT affected_table || '|' || affected_rows FROM data_quality_issues WHERE "
                                   "status = 'open' AND rule_id = " + std::to_string(*rule) + " ORDER BY id LIMIT 1"),
            "pl_customer_snapshot|{\"count\":1,\"sample\":[null]}");
  // The target is untouched while the error rule fails.
  EXPECT_EQ(Sqlite3Lines(warehouse, "SELECT COUNT(*) FROM customers WHERE region IS NULL OR credit_limit IS NULL"), "0");

  // A warning no longer stops the run: the base table is replaced.
  ASSERT_TRUE(quality->UpdateRule(bg, *rule, {.Severity = std::string("warning")}));
  std::string succeeded;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        succeeded = Sqlite3Lines(platform_file, "SELECT rows_in || '|' || rows_out FROM pipeline_runs WHERE status = "
                                           "'success' AND pipeline_id = " + pid + " ORDER BY id LIMIT 1");
        return !succeeded.empty();
      },
      30s))
      << proc.LogTail();
  EXPECT_EQ(succeeded, "3|3");
  // All three limits are null because the result has no such column, and customer 3 has the null
  // region from the build step. Rows are joined by commas.
  EXPECT_EQ(Sqlite3Lines(warehouse, "SELECT customer_id || '|' || ifnull(region, 'NULL') || '|' || "
                               "ifnull(credit_limit, 'NULL') FROM customers ORDER BY customer_id"),
            "1|华东|NULL,2|华北|NULL,3|NULL|NULL");
  // Two links are expected, from the source table to the pipeline and from there to the object.
  // Sorting by type puts "pipeline" before "source".
  EXPECT_EQ(Sqlite3Lines(platform_file, "SELECT upstream_type || ':' || upstream_id || '>' || downstream_type || ':' || "
                                   "downstream_id FROM data_lineage WHERE upstream_id = 'customer snapshot' OR "
                                   "downstream_id = 'customer snapshot' ORDER BY upstream_type"),
            "pipeline:customer snapshot>object:customer,source:customers>pipeline:customer snapshot");

  // A new process registers the job again: runs go on after the restart.
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  // Taken while the program is stopped, so no run can slip in between and any higher id belongs to
  // the new process.
  const std::string last = Sqlite3Lines(platform_file, "SELECT MAX(id) FROM pipeline_runs");
  ASSERT_TRUE(proc.Start(launch()));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return Sqlite3Lines(platform_file, "SELECT COUNT(*) FROM pipeline_runs WHERE status = 'success' AND "
                                      "triggered_by = 'cron' AND id > " + last) != "0";
      },
      30s))
      << proc.LogTail();
  // Still one null region after repeated loads: each replaces the table, whereas appending would
  // add another such row every time.
  EXPECT_EQ(Sqlite3Lines(warehouse, "SELECT COUNT(*) FROM customers WHERE region IS NULL"), "1");
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
