/*
 * Tests the payment's transitions, its creation, its copies and its JSON. Statuses are written as
 * literals rather than through the header's constants, so a changed constant makes these tests
 * fail. Most tests start from NewPayment and reach later statuses through Transition; a null
 * message is enough where Pacs plays no part.
 */
#include "products/pellory/gac/payment.h"

#include <set>

#include <gtest/gtest.h>

#include "products/pellory/message/message_testing.h"
#include "testing/must.h"

namespace vantri::pellory::gac {
namespace {

const std::vector<std::string> kStatuses{"DRAFT", "SIGNED", "SENT", "ACKED", "REJECTED"};

TEST(Payment, ValidPayTransition) {
  const std::set<std::pair<std::string, std::string>> allowed{
      {"DRAFT", "SIGNED"}, {"DRAFT", "REJECTED"}, {"SIGNED", "SENT"},
      {"SIGNED", "REJECTED"}, {"SENT", "ACKED"}, {"SENT", "REJECTED"}};
  // Tries all 25 ordered pairs, so the 19 that are not in the set, including the five that stay
  // put, must be refused.
  for (const auto& from : kStatuses) {
    for (const auto& to : kStatuses) {
      EXPECT_EQ(ValidPayTransition(from, to), allowed.contains({from, to})) << from << " -> " << to;
    }
  }
  // Statuses outside the five are no valid start, and the comparison is case-sensitive.
  EXPECT_FALSE(ValidPayTransition("", "DRAFT"));
  EXPECT_FALSE(ValidPayTransition("draft", "SIGNED"));
}

TEST(Payment, NewPayment) {
  auto pacs = std::make_shared<const message::Pacs008>(message::testing::ValidPacs008());
  auto p = NewPayment("M1", pacs);
  EXPECT_EQ(p->ID, "M1");
  EXPECT_EQ(p->Status, "DRAFT");
  // Compares pointers: the payment shares the caller's message and does not copy it.
  EXPECT_EQ(p->Pacs, pacs);
  EXPECT_EQ(p->SignatureHex, "");
  EXPECT_EQ(p->Reason, "");
  EXPECT_FALSE(text::IsZero(p->CreatedAt));
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
}

TEST(Payment, TransitionChangesStatusReasonAndTime) {
  auto p = NewPayment("M1", nullptr);
  const Time created = p->CreatedAt;
  ASSERT_TRUE(p->Transition("SIGNED", "r1"));
  EXPECT_EQ(p->Status, "SIGNED");
  EXPECT_EQ(p->Reason, "r1");
  // Not strictly greater, because both times are cut to microseconds and may fall within the same
  // one.
  EXPECT_GE(p->UpdatedAt, created);
  ASSERT_TRUE(p->Transition("SENT", ""));
  EXPECT_EQ(p->Reason, "");  // an empty reason clears it
  EXPECT_EQ(p->CreatedAt, created);
  // Whole microseconds, as a payment's row gives them back.
  for (Time t : {p->CreatedAt, p->UpdatedAt})
    EXPECT_EQ(t, Time(std::chrono::floor<std::chrono::microseconds>(t))) << text::FormatRFC3339(t);
}

TEST(Payment, RefusedTransitionChangesNothing) {
  struct Case {
    std::vector<std::string> path;  // allowed steps first
    std::string to;
    std::string want;
  };
  // Each case walks a new payment along its path and then asks for one forbidden step. For
  // example, SIGNED, SENT, ACKED succeed in turn, after which REJECTED is refused because ACKED is
  // final.
  for (const auto& c : std::initializer_list<Case>{
           {{}, "DRAFT", "gac: 非法支付状态转换: DRAFT → DRAFT"},
           {{}, "SENT", "gac: 非法支付状态转换: DRAFT → SENT"},
           {{"SIGNED"}, "ACKED", "gac: 非法支付状态转换: SIGNED → ACKED"},
           {{"SIGNED"}, "DRAFT", "gac: 非法支付状态转换: SIGNED → DRAFT"},
           {{"SIGNED", "SENT", "ACKED"}, "REJECTED", "gac: 非法支付状态转换: ACKED → REJECTED"},
           {{"REJECTED"}, "SIGNED", "gac: 非法支付状态转换: REJECTED → SIGNED"},
           {{"REJECTED"}, "nonsense", "gac: 非法支付状态转换: REJECTED → nonsense"},
       }) {
    auto p = NewPayment("M", nullptr);
    for (const auto& step : c.path) ASSERT_TRUE(p->Transition(step, "because " + step));
    // Taken after the allowed steps, so the comparisons below would show a reason or time
    // overwritten by the refused one.
    auto before = p->Snapshot();
    vantri::Status st = p->Transition(c.to, "ignored");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error()->Error(), c.want);
    EXPECT_TRUE(Is(st.error(), ErrInvalidTransition));
    EXPECT_EQ(p->Status, before->Status);
    EXPECT_EQ(p->Reason, before->Reason);
    EXPECT_EQ(p->UpdatedAt, before->UpdatedAt);
  }
}

TEST(Payment, SnapshotIsACopy) {
  auto pacs = std::make_shared<const message::Pacs008>(message::testing::ValidPacs008());
  auto p = NewPayment("M1", pacs);
  {
    // The block releases the lock before Snapshot, which takes the same mutex and would otherwise
    // block on it.
    auto lock = p->Lock();
    p->SignatureHex = "sig";
    p->HashHex = "hash";
  }
  auto s = p->Snapshot();
  ASSERT_TRUE(p->Transition("SIGNED", "now"));
  EXPECT_EQ(s->Status, "DRAFT");
  EXPECT_EQ(s->Reason, "");
  EXPECT_EQ(s->SignatureHex, "sig");
  EXPECT_EQ(s->HashHex, "hash");
  EXPECT_EQ(s->Pacs, pacs);  // the same message
  EXPECT_EQ(s->CreatedAt, p->CreatedAt);
  // The copy has a mutex and status of its own: it goes from DRAFT to REJECTED while the original
  // stays SIGNED.
  ASSERT_TRUE(s->Transition("REJECTED", "own lock"));
  EXPECT_EQ(p->Status, "SIGNED");
}

TEST(Payment, Json) {
  auto p = NewPayment("M1", std::make_shared<const message::Pacs008>(message::testing::ValidPacs008()));
  Json j = ToJson(*p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Status", "Pacs", "SignatureHex", "HashHex", "Reason",
                                            "CreatedAt", "UpdatedAt"}));
  EXPECT_EQ(j["Pacs"]["MsgID"], "M1");
  EXPECT_EQ(j["CreatedAt"], text::FormatRFC3339(p->CreatedAt));
  EXPECT_TRUE(ToJson(vantri::testing::Must(NewPayment("M2", nullptr)))["Pacs"].is_null());
}

}  // namespace
}  // namespace vantri::pellory::gac
