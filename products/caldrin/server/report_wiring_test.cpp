// The report routes as the program mounts them: bodies, the run and
// dispatch choices, deletion, and aggregate blocks through the program's
// object queries with the caller's read permission.
#include <gtest/gtest.h>

#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class ReportWiringTest : public testing::HandlerTest {
 protected:
  // Returns the new report's id, or an empty string when the answer has none. The status check
  // does not stop the test, so a failed creation shows up first here and then in the requests that
  // follow.
  std::string Create(const Json& body, const std::string& who) {
    auto a = Api("POST", "/reports", body.dump(), who);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"].value("id", std::string());
  }
};

TEST_F(ReportWiringTest, BodiesRunsAndDispatchChoices) {
  EXPECT_EQ(Api("POST", "/reports", "", Boss()).json["error"], "invalid JSON body: EOF");
  // The blocks must be an array; a single block object is refused.
  auto bad = Api("POST", "/reports", R"({"name":"r","blocks":{"type":"text"}})", Boss());
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.json["code"], "INVALID_REQUEST");
  const std::string id = Create(Json{{"name", "r"},
                                     {"blocks", {{{"type", "text"}, {"content", "x"}}}},
                                     {"channels", {"internal"}},
                                     {"recipients", {"ops"}}},
                                Boss());
  // An update needs a body just as a creation does.
  EXPECT_EQ(Api("PUT", "/reports/" + id, "", Boss()).status, 400);

  // Dispatch sends a stored run and does not make one, so it has to be tried before the first run
  // to get this answer.
  auto none = Api("POST", "/reports/" + id + "/dispatch", "", Boss());
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_EQ(none.json["error"], "该报表尚无运行记录，请先 POST /reports/:id/run 生成");
  // A body that is no JSON runs without delivery.
  auto plain = Api("POST", "/reports/" + id + "/run", "not json", Boss());
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(plain.json["data"].contains("dispatch"));
  auto delivered = Api("POST", "/reports/" + id + "/run", R"({"dispatch":true})", Boss());
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.json["data"]["run"]["status"], "success");
  // The count in the note comes from the report's own recipients, here only "ops".
  EXPECT_EQ(delivered.json["data"]["dispatch"][0]["note"], "站内通知已落表（1 收件人）");
  // This is the second run, after the plain one, so the dispatch below can show that it picks the
  // newest.
  const std::string newest = delivered.json["data"]["run"]["id"];

  // Recipients in the body replace those of the report for this dispatch: "a" and "b" give a count
  // of 2, not 3.
  auto override_recipients = Api("POST", "/reports/" + id + "/dispatch", R"({"recipients":["a","b"]})", Boss());
  ASSERT_EQ(override_recipients.status, 200) << override_recipients.body;
  EXPECT_EQ(override_recipients.json["data"]["run_id"], newest);
  EXPECT_EQ(override_recipients.json["data"]["dispatch"][0]["note"], "站内通知已落表（2 收件人）");
  // A limit that is no number is not an error. The total stays at 2, the plain and the delivered
  // run, because dispatching adds no run.
  auto runs = Api("GET", "/reports/" + id + "/runs?limit=x", "", Boss());
  EXPECT_EQ(runs.json["data"]["total"], 2) << runs.body;

  // Someone else's report does not exist for the caller.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/reports/" + id}, {"POST", "/reports/" + id + "/run"}, {"GET", "/reports/" + id + "/runs"},
           {"GET", "/report-runs/" + newest + "/snapshot"}, {"DELETE", "/reports/" + id}}) {
    auto a = Api(method, path, "", Plain());
    EXPECT_EQ(a.status, 404) << method << " " << path << " " << a.body;
    // The answer is 404 and not a refusal, and it names the report's id even on the snapshot path,
    // which was asked with the run's id.
    EXPECT_EQ(a.json["error"], "报表不存在: " + id) << path;
  }
  EXPECT_EQ(Api("GET", "/reports", "", Plain()).json["data"]["total"], 0);

  ASSERT_EQ(Api("DELETE", "/reports/" + id, "", Boss()).status, 200);
  // Deleting the report takes its runs along: the owner's error now names the run, where the
  // stranger's above named the report.
  auto gone = Api("GET", "/report-runs/" + newest + "/snapshot", "", Boss());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["error"], "报表运行记录不存在: " + newest);
}

TEST_F(ReportWiringTest, AggregateBlocksReadWithTheCallersPermission) {
  auto type = DB().QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'order'");
  ASSERT_TRUE(type);
  const auto order = static_cast<uint64_t>(*db::ToInt((*type)[0]));
  // Block 0 aggregates the existing order type; block 1 names the id 9999, for which the test
  // expects no type.
  const Json blocks = {{{"type", "table"},
                        {"object_query", {{"aggregate", "sum"}, {"metric_field", "amount"}, {"object_type_id", order}}}},
                       {{"type", "table"},
                        {"object_query", {{"aggregate", "count"}, {"metric_field", "order_id"}, {"object_type_id", 9999}}}}};
  // Creates and runs a new report as the given user, who is thus its owner, and returns one block
  // of the snapshot. Repeated calls reuse the name, which need not be unique.
  auto note = [&](const std::string& who, int block) {
    const std::string id = Create(Json{{"name", "agg-" + who}, {"blocks", blocks}}, who);
    auto run = Api("POST", "/reports/" + id + "/run", "", who);
    // A block that cannot read its data does not fail the run; the reason is in the block's note.
    EXPECT_EQ(run.status, 200) << run.body;
    return run.json["data"]["run"]["snapshot"]["blocks"][block];
  };
  EXPECT_EQ(note(Plain(), 0)["note"], "取数失败: AUTHZ_ERROR: 无对象读取权限（ontology:order:read）");
  // The same user without any grant gets NOT_FOUND here, since existence is settled before
  // permission.
  EXPECT_EQ(note(Plain(), 1)["note"], "取数失败: NOT_FOUND: 报表 OOL 引用的对象类型不存在");
  // Must come after the refusals above; from here on the same block succeeds.
  Grant("id-plain", {"ontology:order:read"});
  const Json granted = note(Plain(), 0);
  EXPECT_EQ(granted["note"], "OOL 对象查询");
  EXPECT_EQ(granted["columns"], Json::array({"metric"}));
  // A sum without grouping yields a single row with the one column "metric".
  ASSERT_EQ(granted["rows"].size(), 1u) << granted;
}

}  // namespace
}  // namespace vantri::caldrin::server
