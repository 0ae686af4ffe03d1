/*
 * Compares whole CSV and JSON exports with literal text, so a change to column order, key order,
 * spacing, quoting or escaping fails here. The records come from Row, which fixes the time, event
 * type and result and leaves the reference fields unset unless a test fills them.
 */
#include "platform/audit/export.h"
#include "testing/must.h"

#include <gtest/gtest.h>

namespace vantri::audit {
namespace {

const std::string kBOM = "\xEF\xBB\xBF";
const std::string kHeader = "ID,用户ID,时间,事件类型,操作详情,结果,引用类型,引用ID,步骤类型\n";

model::AuditLog Row(uint64_t id, std::string user, std::optional<std::string> details) {
  model::AuditLog r;
  r.ID = id;
  r.UserID = std::move(user);
  r.EventType = "ROLE_UPDATE";
  r.Result = "SUCCESS";
  r.ActionDetails = std::move(details);
  // 16:30 at +08:00 is 08:30 UTC, and the .75 shows how each format treats fractions: CSV drops
  // them, JSON keeps them.
  r.Timestamp = *text::ParseRFC3339("2024-05-01T16:30:00.75+08:00");
  return r;
}

TEST(AuditExport, EmptyExports) {
  EXPECT_EQ(MarshalAuditCSV({}), kBOM + kHeader);
  EXPECT_EQ(vantri::testing::Must(MarshalAuditJSON({})), "[]");
}

TEST(AuditExport, CSVRowsAndQuoting) {
  auto full = Row(7, "alice", R"({"name":"ops","n":1})");
  full.RefType = "ai_decision";
  full.RefID = "trace-1";
  full.StepType = "plan";
  std::vector<model::AuditLog> rows = {full, Row(8, "bob", std::nullopt)};
  // The details column carries the stored text unparsed, with its quotes doubled. Bob's absent
  // details and references become empty fields, so every row still has nine columns.
  EXPECT_EQ(MarshalAuditCSV(rows), kBOM + kHeader +
                                       R"(7,alice,2024-05-01T08:30:00Z,ROLE_UPDATE,"{""name"":""ops"",""n"":1}",)"
                                       "SUCCESS,ai_decision,trace-1,plan\n"
                                       "8,bob,2024-05-01T08:30:00Z,ROLE_UPDATE,,SUCCESS,,,\n");

  struct Case {
    std::string user, field;
  };
  // White space forces quotes only at the start of a field, hence "trail " stays bare. The U+3000
  // case needs the whole three-byte character decoded, and 中文 shows that other multi-byte text is
  // left alone.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a,b", R"("a,b")"},
      {"say \"hi\"", R"("say ""hi""")"},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xe3\x80\x80wide", "\"\xe3\x80\x80wide\""},  // U+3000
      {"trail ", "trail "},
      {"中文", "中文"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    std::string csv = MarshalAuditCSV({Row(1, c.user, std::nullopt)});
    EXPECT_EQ(csv, kBOM + kHeader + "1," + c.field + ",2024-05-01T08:30:00Z,ROLE_UPDATE,,SUCCESS,,,\n");
  }
}

TEST(AuditExport, JSONRows) {
  auto full = Row(7, "a<b", R"({"z":{"y":2,"x":[{"d":1,"c":2}]},"a":"&"})");
  full.RefType = "ai_decision";
  full.RefID = "trace-1";
  full.StepType = "plan";
  // Rows 8 to 12 cover details that are JSON null, an array, an empty object, unparsable text and
  // absent; all five must come out without an action_details key.
  std::vector<model::AuditLog> rows = {full, Row(8, "bob", "null"), Row(9, "carol", "[1]"), Row(10, "dan", "{}"),
                                       Row(11, "eve", "not json"), Row(12, "fay", std::nullopt)};
  auto out = MarshalAuditJSON(rows);
  ASSERT_TRUE(out);
  // Each expected piece starts with ",\n" because the separator belongs to the row after it; the
  // closing bracket is added in the final comparison.
  std::string plain_rows;
  for (auto [id, user] : std::vector<std::pair<int, std::string>>{
           {8, "bob"}, {9, "carol"}, {10, "dan"}, {11, "eve"}, {12, "fay"}}) {
    plain_rows += ",\n  {\n    \"id\": \"" + std::to_string(id) + "\",\n    \"user_id\": \"" + user +
                  "\",\n    \"timestamp\": \"2024-05-01T08:30:00.75Z\",\n    \"event_type\": \"ROLE_UPDATE\",\n"
                  "    \"result\": \"SUCCESS\"\n  }";
  }
  EXPECT_EQ(*out, R"([
  {
    "id": "7",
    "user_id": "a\u003cb",
    "timestamp": "2024-05-01T08:30:00.75Z",
    "event_type": "ROLE_UPDATE",
    "action_details": {
      "a": "\u0026",
      "z": {
        "x": [
          {
            "c": 2,
            "d": 1
          }
        ],
        "y": 2
      }
    },
    "result": "SUCCESS",
    "ref_type": "ai_decision",
    "ref_id": "trace-1",
    "step_type": "plan"
  })" + plain_rows + "\n]");
}

}  // namespace
}  // namespace vantri::audit
