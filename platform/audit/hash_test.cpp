#include "platform/audit/hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vantri::audit {
namespace {

model::AuditLog Login() {
  model::AuditLog r;
  r.UserID = "admin";
  r.EventType = "USER_LOGIN";
  r.Result = "FAILURE";
  r.ActionDetails = "null";
  r.Timestamp = *text::ParseRFC3339("2024-05-01T08:30:00.120Z");
  return r;
}

// Golden values computed outside the code:
//   P1='<payload 1>'; printf '\0%s' "$P1" | sha256sum
//   printf '%s\0%s' "$H1" "$P2" | sha256sum
constexpr const char* kPayload1 =
    R"({"action_details":"null","event_type":"USER_LOGIN","ref_id":"","ref_type":"","result":"FAILURE",)"
    R"("step_type":"","timestamp":"2024-05-01T08:30:00.120Z","user_id":"admin"})";
constexpr const char* kHash1 = "4344e301a5c5079f4d974dfacf6004103f9ce87a855d867a3899dce2ff03a49e";
constexpr const char* kPayload2 =
    R"({"action_details":"{\"name\":\"R\u0026D\",\"tag\":\"\u003cb\u003e\"}","event_type":"ROLE_UPDATE",)"
    R"("ref_id":"trace-1","ref_type":"ai_decision","result":"SUCCESS","step_type":"plan",)"
    R"("timestamp":"2024-05-01T12:00:00.999Z","user_id":"u\"1\\x"})";
constexpr const char* kHash2 = "a1045f31cf09402d81dac9b177e384615522468d898b95e0474d78b99b0d8eb5";

TEST(AuditHash, GoldenPayloadsAndLinks) {
  model::AuditLog first = Login();
  EXPECT_EQ(hashPayload(first), kPayload1);
  EXPECT_EQ(ComputeHash("", first), kHash1);

  // Details embedded as a string; another zone hashes in UTC; 0.9999 s
  // truncates to .999.
  model::AuditLog second;
  second.UserID = "u\"1\\x";
  second.EventType = "ROLE_UPDATE";
  second.Result = "SUCCESS";
  second.ActionDetails = R"({"name":"R&D","tag":"<b>"})";
  second.RefType = "ai_decision";
  second.RefID = "trace-1";
  second.StepType = "plan";
  second.Timestamp = *text::ParseRFC3339("2024-05-01T20:00:00.9999+08:00");
  EXPECT_EQ(hashPayload(second), kPayload2);
  EXPECT_EQ(ComputeHash(kHash1, second), kHash2);
}

TEST(AuditHash, NullAndEmptyFieldsHashAlikeAndEveryFieldCounts) {
  model::AuditLog a = Login();
  model::AuditLog b = a;
  b.RefType = "";
  b.RefID = "";
  b.StepType = "";
  EXPECT_EQ(ComputeHash("p", a), ComputeHash("p", b));
  a.ActionDetails.reset();
  b.ActionDetails = "";
  EXPECT_EQ(hashPayload(a), hashPayload(b));
  EXPECT_TRUE(hashPayload(a).starts_with(R"({"action_details":"",)"));

  const std::string base = ComputeHash("p", Login());
  EXPECT_NE(ComputeHash("", Login()), base);
  std::vector<std::function<void(model::AuditLog&)>> changes = {
      [](auto& r) { r.UserID += "x"; },     [](auto& r) { r.EventType += "x"; },
      [](auto& r) { r.Result += "x"; },     [](auto& r) { r.ActionDetails = "{}"; },
      [](auto& r) { r.RefType = "x"; },     [](auto& r) { r.RefID = "x"; },
      [](auto& r) { r.StepType = "x"; },    [](auto& r) { r.Timestamp += std::chrono::milliseconds(1); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    model::AuditLog r = Login();
    changes[i](r);
    EXPECT_NE(ComputeHash("p", r), base) << "change " << i;
  }
  // Below a millisecond the link does not move.
  model::AuditLog r = Login();
  r.Timestamp += std::chrono::microseconds(999);
  EXPECT_EQ(ComputeHash("p", r), base);
  // Id and stored hashes are not part of the payload.
  r.ID = 7;
  r.PrevHash = "x";
  r.Hash = "y";
  EXPECT_EQ(ComputeHash("p", r), base);
}

TEST(AuditHash, PayloadEscaping) {
  model::AuditLog r = Login();
  r.UserID = std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f <>& \xe2\x80\xa8\xe2\x80\xa9 \xff\xc3 é 中");
  const std::string want =
      R"("user_id":"q\"b\\ \b\f\n\r\t\u0001\u001f)"
      "\x7f"
      R"( \u003c\u003e\u0026 \u2028\u2029 \ufffd\ufffd é 中"})";
  EXPECT_TRUE(hashPayload(r).ends_with(want)) << hashPayload(r);
}

TEST(AuditHash, OtherValuesHashTheirJSON) {
  // printf 'p\0{"a":1}' | sha256sum
  EXPECT_EQ(ComputeHash("p", Json{{"a", 1}}), "1f6ab31a7e590d71fd0690a98aa97ebbc53bae87edf3eb68f32bc627438fb1db");
}

}  // namespace
}  // namespace vantri::audit
