/*
 * Runs the task's runner against a recording service, so the tests see which arguments reach the
 * import, which progress is reported and how errors come back. One test walks through good and bad
 * payloads, the other lets the import itself fail. No database or connector is involved.
 */
#include "platform/datasource/import_task.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::datasource {
namespace {

// Records the flags each generation was asked for.
class RecordingMetadata final : public MetadataGenerationService {
 public:
  struct Call {
    uint64_t id;
    bool regenerate_all, ai, prune;
  };
  std::vector<Call> calls;

  Result<Json> DeleteAllMetadataForDataSource(const ctx::Context&, uint64_t) override { return Json::object(); }
  Result<Json> GenerateMetadataFromDataSource(const ctx::Context&, uint64_t id, bool regenerate_all, bool ai,
                                              bool prune) override {
    // Recorded before the 404 check, so a call that fails is counted too.
    calls.push_back({id, regenerate_all, ai, prune});
    // ID 404 stands in for a source that does not exist; other IDs succeed.
    if (id == 404) return Fail(ierr::New(ierr::ErrNotFound, "Data source with ID 404 not found"));
    return Json{{"status", "success"}};
  }
  Result<Json> ImportMetadataFromDataSource(const ctx::Context&, uint64_t, bool, bool, bool,
                                            const std::vector<Json>&) override {
    return Json::object();
  }
};

TEST(ImportMetadataTaskTest, DecodesPayloadAndReports) {
  // For a case with ok false the runner must stop before the service, so its id, ai and prune are
  // not compared. The first case leaves both flags out and expects their defaults, ai false and
  // prune true.
  struct Case {
    std::string payload;
    bool ok;
    uint64_t id;
    bool ai, prune;
  } cases[] = {
      {R"({"data_source_id":7})", true, 7, false, true},
      {R"({"data_source_id":7,"ai_generate":true,"prune_stale":false})", true, 7, true, false},
      {R"({"data_source_id":"7"})", false, 0, false, false},
      {R"({"data_source_id":7,"prune_stale":"no"})", false, 0, false, false},
      {"{broken", false, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto metadata = std::make_shared<RecordingMetadata>();
    std::vector<std::pair<double, std::string>> reports;
    task::Task t;
    t.Payload = c.payload;
    auto r = ImportMetadataTaskRunner(metadata)(ctx::Background(), t, [&](double p, std::string_view m) {
      reports.emplace_back(p, std::string(m));
    });
    if (!c.ok) {
      ASSERT_FALSE(r);
      auto q = ierr::AsQuendel(r.error());
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Code, "INVALID_REQUEST");
      EXPECT_TRUE(q->Detail.starts_with("import_metadata payload 非法: ")) << q->Detail;
      // A bad payload must not start an import, not even with default values.
      EXPECT_TRUE(metadata->calls.empty());
      continue;
    }
    ASSERT_TRUE(r) << ErrorText(r.error());
    // The first star opens the Result, the second the optional inside it.
    EXPECT_EQ(json::Write(**r), R"({"status":"success"})");
    ASSERT_EQ(metadata->calls.size(), 1u);
    EXPECT_EQ(metadata->calls[0].id, c.id);
    EXPECT_FALSE(metadata->calls[0].regenerate_all);
    EXPECT_EQ(metadata->calls[0].ai, c.ai);
    EXPECT_EQ(metadata->calls[0].prune, c.prune);
    // Two reports in this order: one before the import and one after it.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<double, std::string>{0.1, "开始导入元数据"}));
    EXPECT_EQ(reports[1], (std::pair<double, std::string>{1, "元数据导入完成"}));
  }
}

TEST(ImportMetadataTaskTest, ImportFailurePassesThrough) {
  auto metadata = std::make_shared<RecordingMetadata>();
  task::Task t;
  t.Payload = R"({"data_source_id":404})";
  auto r = ImportMetadataTaskRunner(metadata)(ctx::Background(), t, [](double, std::string_view) {});
  ASSERT_FALSE(r);
  // The service's own code has to survive; wrapping it as INVALID_REQUEST, as is done for payload
  // errors, would hide that the source is missing.
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(r.error())).Code, "NOT_FOUND");
}

}  // namespace
}  // namespace vantri::datasource
