/*
 * Drives MockCIPS through sending, querying and statements. The tests pin the reference text and
 * the numbering, first across refused payments and then across concurrent senders, and check that
 * null and empty input return the declared errors.
 */
#include "products/pellory/message/cips.h"

#include <thread>

#include <gtest/gtest.h>

#include "products/pellory/message/message_testing.h"
#include "testing/must.h"

namespace vantri::pellory::message {
namespace {

using testing::ValidPacs008;

TEST(MockCIPS, NumbersAcceptedPaymentsOnly) {
  auto cips = NewMockCIPS();
  auto c = ctx::Background();
  Pacs008 p = ValidPacs008();
  EXPECT_EQ(vantri::testing::Must(cips->SendPayment(c, &p)), "CIPS-0000000001");

  // Two faults at once show that validation gathers its problems in one list, Amount before Ccy,
  // instead of stopping at the first.
  Pacs008 bad = ValidPacs008();
  bad.Amount = 0;
  bad.Ccy = "XAU";
  auto refused = cips->SendPayment(c, &bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Error(),
            "CIPS 支付报文校验失败: [Amount 必须大于 0 Ccy 非法（非 ISO 4217 集合）: XAU]");
  auto nil = cips->SendPayment(c, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_TRUE(Is(nil.error(), ErrCIPSNilPayment));

  // The refused and the null payment came in between, yet the next number is 2, so neither
  // advanced the counter.
  EXPECT_EQ(vantri::testing::Must(cips->SendPayment(c, &p)), "CIPS-0000000002");
  EXPECT_EQ(vantri::testing::Must(cips->QueryStatus(c, "CIPS-0000000002")), "ACCP");
  auto missing = cips->QueryStatus(c, "CIPS-0000000003");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "CIPS 参考号不存在: CIPS-0000000003");
}

TEST(MockCIPS, ConcurrentSendsGetDistinctNumbers) {
  MockCIPS cips;
  Pacs008 p = ValidPacs008();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(cips.SendPayment(ctx::Background(), &p));
    });
  }
  // Destroying a jthread joins it, so clearing the vector waits for the senders; 4 threads with 50
  // sends each then make 200 the last number and leave 201 unknown.
  threads.clear();
  EXPECT_EQ(vantri::testing::Must(cips.QueryStatus(ctx::Background(), "CIPS-0000000200")), "ACCP");
  EXPECT_FALSE(cips.QueryStatus(ctx::Background(), "CIPS-0000000201"));
}

TEST(MockCIPS, Statement) {
  MockCIPS cips;
  auto s = cips.GetStatement(ctx::Background(), "2026-01-01");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->StmtId, "QX-2026-01-01-0001");
  EXPECT_EQ((*s)->RelatedRef, "CIPS-mock");
  EXPECT_TRUE((*s)->Entries.empty());
  EXPECT_EQ(json::Write(ToJson(**s)), R"({"StmtId":"QX-2026-01-01-0001","RelatedRef":"CIPS-mock","Entries":[]})");
  auto none = cips.GetStatement(ctx::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrStatementDateRequired));
}

}  // namespace
}  // namespace vantri::pellory::message
