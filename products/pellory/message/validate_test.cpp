/*
 * Pins down which texts the validators return and in what order. Most cases start from a record
 * that passes, change one thing and compare the whole list, so an extra text fails a test as much
 * as a missing one. The tests with many problems at once sort the required-field texts before
 * comparing, because the order among those is not promised, and compare the later texts by
 * position.
 */
#include "products/pellory/message/validate.h"

#include "products/pellory/message/message_testing.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vantri::pellory::message {
namespace {

using Texts = std::vector<std::string>;

// The base record for the single-problem cases. It must pass unchanged, or each case built on it
// would show a further text; ValidHasNoProblems checks that. Currency and extension are set here
// so that the cases do not depend on what the shared helper puts there.
Pacs008 Valid() {
  Pacs008 p = testing::ValidPacs008();
  p.Ccy = "CNY";
  p.Aero = AeroXtnsn{"CE-7", "LAUNCH", "", "", "", "", "", ""};
  return p;
}

MT103 ValidMT() {
  MT103 m;
  m.TransactionRef = "R";
  m.Currency = "USD";
  m.Amount = 1;
  m.OrderingAccount = "OA";
  m.OrderingCustomer = "OC";
  m.BeneficiaryAccount = "BA";
  m.Beneficiary = "B";
  return m;
}

TEST(ValidatePacs008, ValidHasNoProblems) {
  Pacs008 p = Valid();
  EXPECT_TRUE(ValidatePacs008(&p).empty());
  p.NbOfTxs = 2;  // not compared with the one transaction
  // The pattern must accept upper-case hexadecimal digits as well.
  p.UETR = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  // An unset extension skips ValidateAero altogether and must add no text.
  p.Aero.reset();
  EXPECT_TRUE(ValidatePacs008(&p).empty());
}

TEST(ValidatePacs008, EveryProblemAtOnce) {
  Pacs008 p;
  // A blank and a tab are not empty, so this proves that the required check trims. It also makes
  // the UETR fail twice, as blank and as malformed.
  p.MsgID = p.CreDtTm = p.UETR = p.DbtrName = p.DbtrAcct = p.CdtrName = p.CdtrAcct = " \t";
  auto got = ValidatePacs008(&p);
  // Seven blank fields plus amount, currency, UETR format and NbOfTxs make eleven. The assertion
  // must stop the test here, since the iterator arithmetic below relies on that size.
  ASSERT_EQ(got.size(), 11u);
  Texts required(got.begin(), got.begin() + 7);
  std::sort(required.begin(), required.end());
  EXPECT_EQ(required, (Texts{"CdtrAcct 必填", "CdtrName 必填", "CreDtTm 必填", "DbtrAcct 必填", "DbtrName 必填",
                             "MsgID 必填", "UETR 必填"}));
  // These four have a fixed order. The UETR text ends in the blank and tab because the value is
  // quoted untrimmed.
  EXPECT_EQ(Texts(got.begin() + 7, got.end()),
            (Texts{"Amount 必须大于 0", "Ccy 非法（非 ISO 4217 集合）: ", "UETR 非法（须为 UUID v4 格式）:  \t",
                   "NbOfTxs 必须 >= 1"}));
}

TEST(ValidatePacs008, SingleProblems) {
  struct Case {
    const char* name;
    void (*change)(Pacs008&);
    Texts want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"lower-case currency", [](Pacs008& p) { p.Ccy = "cny"; }, {"Ccy 非法（非 ISO 4217 集合）: cny"}},
           {"version 1 UETR", [](Pacs008& p) { p.UETR = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"; },
            {"UETR 非法（须为 UUID v4 格式）: 3f2504e0-4f89-11d3-9a0c-0305e82c3301"}},
           {"UETR with line feed", [](Pacs008& p) { p.UETR += "\n"; },
            {"UETR 非法（须为 UUID v4 格式）: 3f2504e0-4f89-41d3-9a0c-0305e82c3301\n"}},
           {"empty UETR", [](Pacs008& p) { p.UETR = ""; }, {"UETR 必填", "UETR 非法（须为 UUID v4 格式）: "}},
           {"name of ideographic spaces", [](Pacs008& p) { p.DbtrName = "\u3000\u3000"; }, {"DbtrName 必填"}},
           {"name of a no-break space", [](Pacs008& p) { p.CdtrName = "\u00a0"; }, {"CdtrName 必填"}},
           {"name framed by ideographic spaces", [](Pacs008& p) { p.CdtrName = "\u3000ACME\u3000"; }, {}},
           {"negative amount", [](Pacs008& p) { p.Amount = -1; }, {"Amount 必须大于 0"}},
           {"negative NbOfTxs", [](Pacs008& p) { p.NbOfTxs = -3; }, {"NbOfTxs 必须 >= 1"}},
           {"extension", [](Pacs008& p) { p.Aero = AeroXtnsn{"", "ROCKET", "", "", "", "", "", ""}; },
            {"AeroXtnsn.MssnId 必填", "AeroXtnsn.SvcType 非法（不在服务类型清单内）: ROCKET"}},
       }) {
    // A fresh record for each case, so that no change leaks into the next one.
    Pacs008 p = Valid();
    c.change(p);
    EXPECT_EQ(ValidatePacs008(&p), c.want) << c.name;
  }
  EXPECT_EQ(ValidatePacs008(nullptr), Texts{"pacs.008 报文为空"});
}

TEST(ValidateAero, Cases) {
  struct Case {
    AeroXtnsn a;
    Texts want;
  };
  // The last row shows that a MssnId of blanks passes, and the third that an empty SvcType is
  // accepted while an empty MssnId is not.
  for (const auto& c : std::initializer_list<Case>{
           {{"", "ROCKET", "", "", "", "", "", ""},
            {"AeroXtnsn.MssnId 必填", "AeroXtnsn.SvcType 非法（不在服务类型清单内）: ROCKET"}},
           {{"M", "launch", "", "", "", "", "", ""}, {"AeroXtnsn.SvcType 非法（不在服务类型清单内）: launch"}},
           {{"", "", "", "", "", "", "", ""}, {"AeroXtnsn.MssnId 必填"}},
           {{"  ", "DATA_SERVICE", "", "", "", "", "", ""}, {}},
       }) {
    EXPECT_EQ(ValidateAero(&c.a), c.want) << c.a.SvcType;
  }
  EXPECT_TRUE(ValidateAero(nullptr).empty());
  for (const auto& t : AeroSvcTypes()) EXPECT_TRUE(validSvcType(t)) << t;
  // The match is exact: a trailing blank is refused. The empty string is not a service type
  // either, although ValidateAero lets an empty SvcType through.
  EXPECT_FALSE(validSvcType("LAUNCH "));
  EXPECT_FALSE(validSvcType(""));
}

TEST(ValidateMT103, Cases) {
  MT103 m = ValidMT();
  EXPECT_TRUE(ValidateMT103(&m).empty());  // no ValueDate needed here

  MT103 bad;
  bad.OrderingCustomer = " ";
  bad.Currency = "usd";
  auto got = ValidateMT103(&bad);
  // Five required texts, then amount and currency, make seven. The indexes 5 and 6 below need this
  // size.
  ASSERT_EQ(got.size(), 7u);
  Texts required(got.begin(), got.begin() + 5);
  std::sort(required.begin(), required.end());
  EXPECT_EQ(required, (Texts{"Beneficiary 必填", "BeneficiaryAccount 必填", "OrderingAccount 必填",
                             "OrderingCustomer 必填", "TransactionRef 必填"}));
  EXPECT_EQ(got[5], "Amount 必须大于 0");
  EXPECT_EQ(got[6], "Currency 非法（非 ISO 4217 集合）: usd");
  EXPECT_EQ(ValidateMT103(nullptr), Texts{"MT103 报文为空"});
}

}  // namespace
}  // namespace vantri::pellory::message
