/*
 * Checks the extraction routes first in the router's table alone, then by real calls over a
 * temporary SQLite database. The stubs for chunks and model let an extraction be queued and run
 * without a document or a model, so that it ends in a known error. The second test builds on its
 * own earlier steps: it seeds entities, reads them back, queues an extraction, polls until the
 * background run has failed and stops the task manager last.
 */
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/http/router.h"
#include "platform/task/task.h"
#include "products/ostrel/entityextract/service.h"
#include "products/ostrel/ontology/route_testing.h"
#include "testing/poll.h"
#include "testing/testdb.h"
#include "testing/text_model.h"

namespace vantri::ostrel::entityextract {
namespace {

using namespace std::chrono_literals;

// Succeeds with an empty list instead of failing, so the run ends with the service's own error
// about missing chunks.
class NoChunks : public ChunkReader {
 public:
  Result<std::vector<knowledge::DocNode>> ListChunkNodes(const ctx::Context&, uint64_t) override {
    return std::vector<knowledge::DocNode>{};
  }
};

// Fails if it is ever asked. The run's error checked below is the one about chunks, not "unused".
class NoModel : public vantri::testing::TextOnlyModel {
 public:
  Result<std::string> GenerateText(const ctx::Context&, const std::string&, const std::string&) override {
    return Fail(NewError("unused"));
  }
};

TEST(EntityRoutes, GroupsAndWaitingRoute) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  // No model and no task tables are needed, because the routes are only looked up and no handler
  // runs.
  auto svc = NewService(tdb->db(), nullptr);
  http::Router r;
  auto& authed = r.Group("/signed");
  auto& admin = r.Group("/admin");
  RegisterRoutes(authed, admin, svc);
  struct Case {
    const char* method;
    const char* path;
    // True only for the extraction, which may wait on the model.
    bool blocking;
  } cases[] = {
      {"POST", "/admin/knowledge/documents/1/extract", true}, {"POST", "/admin/entities/x/confirm", false},
      {"POST", "/admin/entities/x/reject", false},            {"GET", "/signed/knowledge/documents/1/graph", false},
      {"GET", "/signed/entities", false},                     {"GET", "/signed/relations", false},
      {"GET", "/signed/extract_runs", false},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path, c.path, "");
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::kFound) << c.path;
    EXPECT_EQ(m.route->blocking, c.blocking) << c.path;
    // 1 << 20 is 1048576 bytes; RegisterRoutes sets no limit of its own, so this is the router's
    // default.
    EXPECT_EQ(m.route->body_limit, size_t{1} << 20) << c.path;
  }
}

TEST(EntityRoutes, FirstEnvelopeFormAndQueryParameters) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  const auto c = ctx::Background();
  // The task tables must exist before a task is queued.
  ASSERT_TRUE(task::AutoMigrate(c, tdb->db()));
  auto tasks = std::make_shared<task::Manager>(tdb->db(), "ostrel", log::Default(), 1);
  auto svc = NewService(tdb->db(), std::make_shared<NoModel>(), std::nullopt,
                        {WithChunkReader(std::make_shared<NoChunks>()), WithTaskManager(tasks)});
  // 250 rows are more than the 200 listed by default, so the cut can be seen.
  for (int i = 0; i < 250; ++i) {
    OieEntity e;
    e.ID = "e" + std::to_string(i);
    e.DocID = "1";
    e.Name = e.ID;
    e.Type = "org";
    ASSERT_TRUE(db::Insert(c, tdb->db(), e));
  }
  ostrel::testing::RouteServer srv([&](http::RouterGroup& a, http::RouterGroup& b) { RegisterRoutes(a, b, svc); });

  // "abc" is not a number, so limitOf gives 0 and the service falls back to 200 rows.
  auto listed = srv.Call("GET", "/entities?doc_id=1&limit=abc");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json["code"], 0);
  EXPECT_EQ(listed.json["data"]["total"], 200);
  EXPECT_EQ(listed.json["data"]["entities"].size(), 200u);

  auto missing = srv.Call("POST", "/entities/nope/reject");
  EXPECT_EQ(missing.status, 404);
  // On failure code is a string, while on success it is the number 0.
  EXPECT_EQ(missing.json, (Json{{"code", "NOT_FOUND"}, {"error", "实体不存在: nope"}}));

  auto refused = srv.Call("POST", "/knowledge/documents/abc/extract");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json, (Json{{"code", "INVALID_REQUEST"}, {"error", "文档 ID 需为正整数: abc"}}));

  // No signed-in user on this router: the task's creator is "system".
  auto queued = srv.Call("POST", "/knowledge/documents/3/extract");
  ASSERT_EQ(queued.status, 200) << queued.json.dump();
  EXPECT_EQ(queued.json["data"]["run"]["status"], "queued");
  EXPECT_EQ(queued.json["data"]["task"]["created_by"], "system");
  EXPECT_EQ(queued.json["data"]["task"]["type"], "entity_extract");
  const std::string run_id = queued.json["data"]["run"]["id"];
  // The POST answers while the run is still queued; the task manager works on it in the
  // background, so the result has to be polled for.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    auto runs = srv.Call("GET", "/extract_runs?doc_id=3");
    return runs.json["data"]["total"] == 1 && runs.json["data"]["runs"][0]["status"] == "failed";
  }));
  auto runs = srv.Call("GET", "/extract_runs");
  EXPECT_EQ(runs.json["data"]["runs"][0]["error"], "文档无分层树 chunk 节点（旧扁平文档请先经知识库重新创建）");
  auto graph = srv.Call("GET", "/knowledge/documents/1/graph");
  // The graph is not cut at 200 as the list is: every seeded entity is a node.
  EXPECT_EQ(graph.json["data"]["nodes"].size(), 250u);
  EXPECT_EQ(graph.json["data"]["edges"], Json::array());
  // The manager uses the database of tdb, so it is stopped, with five seconds to finish, before
  // tdb goes out of scope.
  tasks->Stop(ctx::Background().WithTimeout(5s));
}

}  // namespace
}  // namespace vantri::ostrel::entityextract
