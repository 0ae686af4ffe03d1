// The policy and audit routes as the server wires them: real security and
// audit services over the fixture's SQLite database.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/db/crud.h"
#include "platform/model/audit.h"
#include "platform/text/text.h"
#include "products/caldrin/server/handler_testing.h"
#include "testing/poll.h"

namespace vantri::caldrin::server {
namespace {

namespace fs = std::filesystem;

// Events and Insert work on the audit table directly, past the audit service, so a test can choose
// ids, times and results that a request could not set. Post sends a JSON body as the
// administrator.
class OversightTest : public testing::HandlerTest {
 protected:
  // The audit rows of the program with this event type, in the order of the
  // events (its writers store them side by side).
  std::vector<model::AuditLog> Events(const std::string& type) {
    // The id breaks ties between equal timestamps, so the order is stable. Insert names the same
    // table, which keeps both helpers on the rows the routes read.
    auto rows = db::Find<model::AuditLog>(c, DB(), "event_type = ?", {type}, {.order_by = "timestamp, id"},
                                          db::TableOf<model::AuditLog>().WithName(kAuditTable));
    EXPECT_TRUE(rows);
    // A failed query has already failed the test above; the empty list only spares the callers
    // from reading a missing value.
    return rows ? *rows : std::vector<model::AuditLog>{};
  }
  // The time must be valid RFC3339, since the parsed value is read without a check. An ASSERT that
  // fails in here leaves this helper, not the test that called it.
  void Insert(uint64_t id, const std::string& user, const std::string& type, const std::string& when,
              std::optional<std::string> details, const std::string& result = "success") {
    model::AuditLog row;
    row.ID = id;
    row.UserID = user;
    row.EventType = type;
    row.Timestamp = *text::ParseRFC3339(when);
    row.ActionDetails = std::move(details);
    row.Result = result;
    ASSERT_TRUE(db::Insert(c, DB(), row, db::TableOf<model::AuditLog>().WithName(kAuditTable)));
  }
  Answer Post(const std::string& path, const Json& body) { return Api("POST", path, json::Write(body), Boss()); }
};

// The base that tests copy and alter. It leaves out is_enabled and description, so using it
// unchanged exercises the defaults of both.
const Json kPolicy = {{"policy_name", "deny-analysts"}, {"resource", "customer"}, {"user_attribute", "role"},
                      {"user_value", "analyst"},        {"effect", "deny"},       {"priority", 10}};

TEST_F(OversightTest, PolicyLifeCycleWithFieldNamesAndOneAuditEventPerChange) {
  auto created = Post("/security/abac-policies", kPolicy);
  ASSERT_EQ(created.status, 201) << created.body;
  const Json& p = created.json["data"];
  // Requests use snake_case names, while answers carry the record's own field names. An unset
  // description comes back as an object with Valid false, not as null.
  EXPECT_EQ(p["PolicyName"], "deny-analysts");
  EXPECT_EQ(p["Description"], (Json{{"String", ""}, {"Valid", false}}));
  EXPECT_EQ(p["IsEnabled"], true);
  const uint64_t id = p["ID"].get<uint64_t>();
  const std::string path = "/security/abac-policies/" + std::to_string(id);

  // A refused change is not audited; a duplicate name is the store's refusal.
  Json bad = kPolicy;
  bad["effect"] = "maybe";
  EXPECT_EQ(Post("/security/abac-policies", bad).json,
            (Json{{"code", "VALIDATION_ERROR"}, {"error", "ABAC 策略 effect 仅支持 allow 或 deny"}}));
  EXPECT_EQ(Post("/security/abac-policies", kPolicy).json,
            (Json{{"code", "GENERIC_ERROR"}, {"error", "创建 ABAC 策略失败"}}));
  Json typed = kPolicy;
  // A value of the wrong type is refused with another code than a wrong value of the right type,
  // such as the effect above.
  typed["priority"] = "high";
  EXPECT_EQ(Post("/security/abac-policies", typed).json["code"], "INVALID_REQUEST");

  // An update replaces every field: is_enabled left out enables again.
  Json off = kPolicy;
  off["is_enabled"] = false;
  off["description"] = "night shift";
  auto updated = Api("PUT", path, json::Write(off), Boss());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["data"]["IsEnabled"], false);
  EXPECT_EQ(updated.json["data"]["Description"], (Json{{"String", "night shift"}, {"Valid", true}}));
  // Replacing every field stops short of the creation time, which must survive an update.
  EXPECT_EQ(updated.json["data"]["CreatedAt"], p["CreatedAt"]);
  EXPECT_EQ(Api("PUT", path, json::Write(kPolicy), Boss()).json["data"]["IsEnabled"], true);
  // The second update left out description as well, so "night shift" is gone and not kept from the
  // first.
  EXPECT_EQ(Api("GET", path, "", Boss()).json["data"]["Description"]["Valid"], false);

  EXPECT_EQ(Api("DELETE", path, "", Boss()).json["data"], (Json{{"deleted", true}, {"id", id}}));
  EXPECT_EQ(Api("GET", path, "", Boss()).json, (Json{{"code", "NOT_FOUND"}, {"error", "ABAC 策略不存在"}}));
  EXPECT_EQ(Api("PUT", path, json::Write(kPolicy), Boss()).status, 404);
  // Deleting what is gone succeeds the same way.
  EXPECT_EQ(Api("DELETE", path, "", Boss()).status, 200);

  // Polled because the events may reach the table after the answers have been sent. Five are
  // expected: one create, two updates and two deletes. The second delete counts although the
  // policy was already gone, while the three refused creates and the 404 update leave no event.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return Events("ABAC_POLICY_CHANGE").size() == 5; }));
  std::vector<std::string> steps;
  for (const auto& e : Events("ABAC_POLICY_CHANGE")) {
    // The actor is the caller's user id, and each event refers to the policy by its id written as
    // text.
    EXPECT_EQ(e.UserID, "id-boss");
    EXPECT_EQ(e.RefType, "abac_policy");
    EXPECT_EQ(e.RefID, std::to_string(id));
    steps.push_back(*e.StepType + " " + *e.ActionDetails);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{R"(ABAC_POLICY_CREATE {"op":"CREATE"})", R"(ABAC_POLICY_UPDATE {"op":"UPDATE"})",
                                             R"(ABAC_POLICY_UPDATE {"op":"UPDATE"})", R"(ABAC_POLICY_DELETE {"op":"DELETE"})",
                                             R"(ABAC_POLICY_DELETE {"op":"DELETE"})"}));
}

TEST_F(OversightTest, PolicyIDsAndListLimits) {
  // The body "{}" lacks the policy's fields, yet PUT answers with the ID error, so the ID is
  // judged first. Zero is refused like text and negative numbers.
  for (const char* method : {"GET", "PUT", "DELETE"})
    for (const char* id : {"0", "abc", "-1"})
      EXPECT_EQ(Api(method, std::string("/security/abac-policies/") + id, "{}", Boss()).json,
                (Json{{"code", "INVALID_REQUEST"}, {"error", "ABAC 策略 ID 非法"}}))
          << method << " " << id;
  for (int i = 0; i < 3; ++i) {
    Json p = kPolicy;
    p["policy_name"] = "p" + std::to_string(i);
    ASSERT_EQ(Post("/security/abac-policies", p).status, 201);
  }
  // Three policies exist, so limit=2&offset=2 leaves one. An unreadable or very large limit and a
  // negative offset are tolerated, not refused. The last two offsets are 2^32 and 2^31: cut to 32
  // bits they would become 0 and a negative number and list all three policies, where the right
  // answer is none.
  for (auto [query, want] : std::vector<std::pair<const char*, size_t>>{
           {"", 3}, {"?limit=2", 2}, {"?limit=abc", 3}, {"?limit=5000", 3}, {"?limit=2&offset=2", 1}, {"?offset=-1", 3},
           {"?offset=4294967296", 0}, {"?offset=2147483648", 0}})
    EXPECT_EQ(Api("GET", std::string("/security/abac-policies") + query, "", Boss()).json["data"]["policies"].size(), want)
        << query;
}

// The caller's own read permission first, then the policies, the highest
// matching priority deciding.
TEST_F(OversightTest, AuthorizeAsksForTheCaller) {
  EXPECT_EQ(Api("GET", "/security/authorize", "", Plain()).json,
            (Json{{"code", "INVALID_REQUEST"}, {"error", "resource 查询参数不能为空"}}));
  // The encoded blanks are a value that is present but empty after trimming, and it gets a
  // different message from a missing parameter.
  EXPECT_EQ(Api("GET", "/security/authorize?resource=%20%20", "", Plain()).json,
            (Json{{"code", "INVALID_REQUEST"}, {"error", "resource 不能为空"}}));
  // Sends a new request each time it is called, so every expectation below sees the grants and
  // policies added just before it.
  auto allow = [&] { return Api("GET", "/security/authorize?resource=customer&resource_id=7", "", Plain()).json["data"]["allow"]; };
  EXPECT_EQ(allow(), false);  // no read permission
  Grant("id-plain", {"resource:customer:read"});
  EXPECT_EQ(allow(), true);  // no policy matches
  // The "in:" prefix makes the value a comma-separated list of alternatives, and the caller's role
  // after the grant matches its first entry. As the only match, this policy decides.
  ASSERT_EQ(Post("/security/abac-policies",
                 Json{{"policy_name", "deny-readers"}, {"resource", "customer"}, {"user_attribute", "role"},
                      {"user_value", "in:grants-1,other"}, {"effect", "deny"}, {"priority", 5}})
                .status,
            201);
  EXPECT_EQ(allow(), false);
  // The "*" covers any resource and the plain value matches the same role. Both policies now
  // apply, and priority 9 outranks 5, so the answer turns from deny to allow.
  ASSERT_EQ(Post("/security/abac-policies",
                 Json{{"policy_name", "allow-higher"}, {"resource", "*"}, {"user_attribute", "role"},
                      {"user_value", "grants-1"}, {"effect", "allow"}, {"priority", 9}})
                .status,
            201);
  EXPECT_EQ(allow(), true);
  // The administrator holds every permission but is judged by the policies.
  EXPECT_EQ(Api("GET", "/security/authorize?resource=customer", "", Boss()).json["data"]["allow"], true);
}

TEST_F(OversightTest, AuditListSummaryAndTimeRange) {
  // The three rows differ in user, type, result and kind of details (JSON, none, plain text), so
  // that each filter below selects a different set.
  Insert(9001, "u1", "LOGIN", "2026-01-01T00:00:00Z", R"({"ip":"1"})");
  Insert(9002, "u2", "EXPORT", "2026-01-02T00:00:00.5Z", std::nullopt, "failure");
  Insert(9003, "u1", "DELETE", "2026-01-03T00:00:00Z", "not json");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Results come newest first. Types are split at commas, trimmed, and empty entries dropped. Both
  // time bounds are inclusive: 9002 lies exactly on the start and 9003 exactly on the end. 08:00
  // at +08:00 is midnight UTC, which lets in 9002, half a second later, but not 9001. Limit 1 at
  // offset 1 of 9003, 9002, 9001 gives 9002. A start after the end is an empty list, not an error.
  for (const auto& tc : std::vector<Case>{
           {"?event_type=%20LOGIN%20,,DELETE", {"9003", "9001"}},
           {"?user_id=u1", {"9003", "9001"}},
           {"?start_time=2026-01-02T00:00:00.5Z&end_time=2026-01-03T00:00:00Z", {"9003", "9002"}},
           {"?start_time=2026-01-02T08:00:00%2B08:00", {"9003", "9002"}},
           {"?limit=1&offset=1&event_type=LOGIN,EXPORT,DELETE", {"9002"}},
           {"?start_time=2026-02-01T00:00:00Z&end_time=2026-01-01T00:00:00Z", {}},
           // Past every row, however far.
           {"?offset=4294967296", {}},
           {"?offset=2147483648", {}},
       }) {
    auto a = Api("GET", "/audit/events" + tc.query, "", Boss());
    ASSERT_EQ(a.status, 200) << tc.query << a.body;
    std::vector<std::string> ids;
    // Only rows of the two inserted users are compared, so events of other users in the table do
    // not disturb the result.
    for (const auto& l : a.json["data"]["logs"])
      if (l["user_id"] == "u1" || l["user_id"] == "u2") ids.push_back(l["id"]);
    EXPECT_EQ(ids, tc.ids) << tc.query;
  }
  auto logs = Api("GET", "/audit/events?user_id=u1", "", Boss()).json["data"]["logs"];
  // The newest row comes first, and its details are "not json", so the field is left out. The
  // older row's details are returned as a nested object, not as a string.
  EXPECT_FALSE(logs[0].contains("action_details"));
  EXPECT_EQ(logs[1]["action_details"], (Json{{"ip", "1"}}));

  const std::string start_msg = "start_time 格式非法，应为 RFC3339（如 2026-06-01T00:00:00Z）";
  // The three routes must judge the range alike. A date without a time and a time without an
  // offset are both refused, and when both bounds are bad the start is the one reported.
  for (const char* route : {"/audit/events", "/audit/events/summary", "/audit/events/export"}) {
    for (const char* q : {"?start_time=2026-01-01", "?start_time=2026-01-01T00:00:00", "?start_time=x&end_time=y"})
      EXPECT_EQ(Api("GET", std::string(route) + q, "", Boss()).json,
                (Json{{"code", "INVALID_REQUEST"}, {"error", start_msg}}))
          << route << q;
    EXPECT_EQ(Api("GET", std::string(route) + "?end_time=2026-06-11", "", Boss()).json["error"],
              "end_time 格式非法，应为 RFC3339（如 2026-06-11T23:59:59Z）");
  }

  // The bounded range counts the three inserted rows. 9002 was stored as a failure, which gives
  // one failure and two successes.
  auto sum = Api("GET", "/audit/events/summary?start_time=2026-01-01T00:00:00Z&end_time=2026-01-31T00:00:00Z", "", Boss());
  EXPECT_EQ(sum.json["data"], (Json{{"total", 3},
                                     {"by_category", {{"DELETE", 1}, {"EXPORT", 1}, {"LOGIN", 1}}},
                                     {"by_action", {{"DELETE", 1}, {"EXPORT", 1}, {"LOGIN", 1}}},
                                     {"by_status", {{"failure", 1}, {"success", 2}}}}))
      << sum.body;
}

TEST_F(OversightTest, ExportFormatsAndFilters) {
  Insert(9001, "u1", "LOGIN", "2026-01-01T00:00:00.25Z", R"({"res":"table:orders"})");
  Insert(9002, "u2", "EXPORT", "2026-01-02T00:00:00Z", R"({"note":"a, \"b\""})", "failure");
  const std::string range = "start_time=2026-01-01T00:00:00Z&end_time=2026-01-31T00:00:00Z";
  // The format name is accepted in any case, here in capitals.
  auto csv = Call("GET", "/api/v1/audit/events/export?format=CSV&" + range, "", Boss());
  ASSERT_EQ(csv.status, 200);
  // The file opens with a UTF-8 byte order mark. Details hold commas and quotes, so the field is
  // quoted and each inner quote doubled, while the JSON backslashes stay as they are. Times are
  // written in whole seconds: 00:00:00.25 becomes 00:00:00. The three empty columns at the end are
  // the unset reference and step fields.
  EXPECT_EQ(csv.body, "\xEF\xBB\xBFID,用户ID,时间,事件类型,操作详情,结果,引用类型,引用ID,步骤类型\n"
                      "9002,u2,2026-01-02T00:00:00Z,EXPORT,\"{\"\"note\"\":\"\"a, \\\"\"b\\\"\"\"\"}\",failure,,,\n"
                      "9001,u1,2026-01-01T00:00:00Z,LOGIN,\"{\"\"res\"\":\"\"table:orders\"\"}\",success,,,\n");
  // Each filter is chosen to leave exactly one row. The resource filter finds "orders" inside the
  // details, where it is stored as "table:orders".
  for (auto [query, ids] : std::vector<std::pair<std::string, std::string>>{
           {"action=LOGIN", "9001"}, {"resource_type=orders", "9001"}, {"result=failure", "9002"}, {"user_id=u2", "9002"}}) {
    auto a = Call("GET", "/api/v1/audit/events/export?format=json&" + range + "&" + query, "", Boss());
    ASSERT_EQ(a.status, 200) << query;
    // Guards the index below, which needs at least one element. The export is a bare array,
    // without the "data" wrapper of the other routes.
    ASSERT_EQ(a.json.size(), 1u) << query << a.body;
    EXPECT_EQ(a.json[0]["id"], ids) << query;
  }
  // JSON by default, indented by two blanks; an empty selection is [].
  auto none = Call("GET", "/api/v1/audit/events/export?start_time=2030-01-01T00:00:00Z", "", Boss());
  EXPECT_EQ(none.body, "[]");
  const std::string disposition = "attachment; filename=\"audit_export_";
  auto json_file = Call("GET", "/api/v1/audit/events/export?action=LOGIN&" + range, "", Boss());
  EXPECT_TRUE(json_file.body.starts_with("[\n  {\n    \"id\": \"9001\",\n")) << json_file.body;
  EXPECT_EQ(Call("GET", "/api/v1/audit/events/export?format=xml", "", Boss()).json,
            (Json{{"code", "INVALID_REQUEST"}, {"error", "format 仅支持 csv 或 json"}}));
  // A format that is given but empty is refused; leaving the parameter out selects JSON.
  EXPECT_EQ(Call("GET", "/api/v1/audit/events/export?format=", "", Boss()).status, 400);
}

TEST_F(OversightTest, ArchiveRefusesABadRetentionAndMovesOldEventsIntoAPrivateFile) {
  Insert(9001, "u1", "OLD", "2020-01-01T00:00:00Z", R"({"a":1})");
  Insert(9002, "u1", "OLD", "2020-01-02T00:00:00Z", std::nullopt);
  // The number may come from the query or the body and is checked the same way in both. In the
  // body it has to be a JSON number: the string "30" is refused there, although the query text 30
  // is accepted further down.
  for (auto [query, body] : std::vector<std::pair<std::string, std::string>>{
           {"?retention_days=abc", ""}, {"?retention_days=-1", ""}, {"?retention_days=1.5", ""},
           {"", R"({"retention_days":-3})"}, {"", R"({"retention_days":"30"})"}, {"", R"({"retention_days":2.5})"}}) {
    auto a = Call("POST", "/api/v1/audit/archive" + query, body, Boss());
    EXPECT_EQ(a.json, (Json{{"code", "INVALID_REQUEST"}, {"error", "retention_days 须为非负整数"}})) << query << body;
  }
  // A refused request must not have moved anything, so both rows are still in place.
  EXPECT_EQ(Events("OLD").size(), 2u);

  // Kept for 3650 days: nothing is old enough, no file.
  auto none = Api("POST", "/audit/archive", R"({"retention_days":3650})", Boss());
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json["data"]["count"], 0);
  EXPECT_EQ(none.json["data"]["file_path"], "");
  // An empty query value leaves the days to the body.
  auto from_body = Api("POST", "/audit/archive?retention_days=", R"({"retention_days":3650})", Boss());
  ASSERT_EQ(from_body.status, 200) << from_body.body;
  EXPECT_EQ(from_body.json["data"]["count"], 0);
  EXPECT_EQ(Events("OLD").size(), 2u);

  // A folder an earlier run left readable by others is made private.
  fs::create_directories(auditArchiveDir(*cfg));
  // Set separately because the mode that create_directories leaves depends on the process's umask.
  fs::permissions(auditArchiveDir(*cfg), fs::perms(0755));
  auto done = Api("POST", "/audit/archive?retention_days=30", "", Boss());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json["data"]["count"], 2);
  const fs::path file = done.json["data"]["file_path"].get<std::string>();
  // Masking with perms::all keeps the nine read, write and execute bits. The file is for its owner
  // alone, and so is the folder.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(file.parent_path(), fs::path(auditArchiveDir(*cfg)));
  // The rows are moved, not copied: once they are in the file, the table no longer holds them.
  EXPECT_TRUE(Events("OLD").empty());
  auto status = Api("GET", "/audit/archive/status", "", Boss());
  // One record for three accepted requests: the two that found nothing old enough left none.
  ASSERT_EQ(status.json["data"]["archives"].size(), 1u);
  const Json& rec = status.json["data"]["archives"][0];
  EXPECT_EQ(rec["FilePath"], file.string());
  EXPECT_EQ(rec["Count"], 2);
  EXPECT_EQ(rec["Product"], (Json{{"String", "caldrin"}, {"Valid", true}}));
}

}  // namespace
}  // namespace vantri::caldrin::server
