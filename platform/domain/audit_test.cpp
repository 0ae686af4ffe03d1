/*
 * Checks the exact JSON text of an audit entry, so a changed key order fails as a wrong value
 * does; one record is amended step by step, and later expectations include the fields set earlier.
 */
#include "platform/domain/audit.h"

#include <gtest/gtest.h>

namespace vantri::domain {
namespace {

TEST(DomainAudit, LogResponseKeysAndOmittedFields) {
  auto ts = text::ParseRFC3339("2024-05-01T10:00:00.500Z");
  // Stops the test here on a failed parse, before ts is dereferenced.
  ASSERT_TRUE(ts.has_value());
  AuditLogResponse r;
  r.ID = "42";
  r.UserID = "u1";
  r.Timestamp = *ts;
  r.EventType = "USER_LOGIN";
  r.Result = "SUCCESS";
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"id":"42","user_id":"u1","timestamp":"2024-05-01T10:00:00.5Z","event_type":"USER_LOGIN",)"
            R"("result":"SUCCESS"})");

  // An empty object is dropped just like the null that ActionDetails starts with.
  r.ActionDetails = Json::object();
  EXPECT_FALSE(ToJson(r).contains("action_details"));

  // Details are a map: keys come out in ascending order at every level.
  r.ActionDetails = Json::parse(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}})");
  r.RefType = "ai_decision";
  r.RefID = "trace-1";
  r.StepType = "plan";
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"id":"42","user_id":"u1","timestamp":"2024-05-01T10:00:00.5Z","event_type":"USER_LOGIN",)"
            R"("action_details":{"a":{"b":null,"y":[{"c":2,"d":1}]},"z":1},"result":"SUCCESS",)"
            R"("ref_type":"ai_decision","ref_id":"trace-1","step_type":"plan"})");
}

}  // namespace
}  // namespace vantri::domain
