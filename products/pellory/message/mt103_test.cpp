/*
 * Holds the writer to exact text and exact error messages, and the parser to both generated and
 * handwritten input. Most writer tests start from a valid record, change one field and look at the
 * result; where generation succeeds, the text often goes back through ParseMT103 to show that
 * nothing was lost or added. The larger tests are tables of rows run by one loop, in which an
 * empty expectation marks a row that must be generated. Messages are compared as literals, so
 * rewording an error in the code means changing these tables too.
 */
#include "products/pellory/message/mt103.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/text/text.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/message/xml.h"
#include "testing/must.h"

namespace vantri::pellory::message {
namespace {

// Complete, with a name line that begins with ":".
MT103 Full() {
  MT103 m = testing::CompleteMT103();
  // Without the blank that PartyText puts before it, this line would end field 50K in the reader
  // and be dropped, as it has no second colon.
  m.OrderingCustomer += "\n:not a tag";
  return m;
}

// The fields ValidateMT103 requires and no optional one.
MT103 Bare() {
  MT103 m;
  m.TransactionRef = "REF";
  m.ValueDate = "260102";
  m.Currency = "EUR";
  // More than 32 bits can hold, so a narrowing anywhere on the way to the text or back would show.
  m.Amount = 5000000000;
  m.OrderingAccount = "A1";
  m.OrderingCustomer = "O";
  m.BeneficiaryAccount = "B1";
  m.Beneficiary = "B";
  return m;
}

// Pins the order of blocks and fields, the blank before continuation lines and the LF at each line
// end.
TEST(GenerateMT103, FullLayout) {
  MT103 m = Full();
  auto out = GenerateMT103(&m);
  ASSERT_TRUE(out) << ErrorText(out.error());
  // Uses the same hash function as the writer, so it fixes what is hashed, the cut to 16 digits
  // and the upper case, but not the digest itself.
  std::string chk = text::ToUpper(SM3HashHex("REF-2026-0001").substr(0, 16));
  EXPECT_EQ(*out,
            "{1:F01BKCHCNBJXXX0000000000}\n"
            "{2:I103DEUTDEFFXXXN}\n"
            "{3:{108:REF-2026-0001}}\n"
            "{4:\n"
            ":20:REF-2026-0001\n"
            ":23B:CRED\n"
            ":32A:260102EUR1234,56\n"
            ":50K:/CN001\n"
            " Orbital Ltd\n"
            " 1 Launch Rd\n"
            " :not a tag\n"
            ":57A:DEUTDEFFXXX\n"
            ":59:/DE002\n"
            " Ground GmbH\n"
            ":70:INV 1\n"
            " INV 2\n"
            ":71A:SHA\n"
            "}\n"
            "{5:{CHK:" + chk + "}}\n");
}

// Empty optional fields leave no trace: there is no :23B, :57A, :70 or :71A line, and blocks 1 and
// 2 shrink to their fixed parts.
TEST(GenerateMT103, BareRecord) {
  MT103 m = Bare();
  auto out = GenerateMT103(&m);
  ASSERT_TRUE(out);
  std::string chk = text::ToUpper(SM3HashHex("REF").substr(0, 16));
  // substr would accept a shorter digest without complaint, so the length is checked on its own.
  ASSERT_EQ(chk.size(), 16u);
  EXPECT_EQ(*out,
            "{1:F010000000000}\n{2:I103N}\n{3:{108:REF}}\n{4:\n:20:REF\n:32A:260102EUR50000000,\n:50K:/A1\n O\n"
            ":59:/B1\n B\n}\n"
            "{5:{CHK:" + chk + "}}\n");
}

TEST(GenerateMT103, AmountAndPartyForms) {
  struct Case {
    std::int64_t amount;
    const char* want;
  };
  // The LF at the end of each expected text matters: with it "1000," cannot match "1000,00". The
  // largest int64, 9223372036854775807, splits into 92233720368547758 and 07.
  for (const auto& c : std::initializer_list<Case>{
           {123456, ":32A:260102EUR1234,56\n"},
           {100000, ":32A:260102EUR1000,\n"},
           {1, ":32A:260102EUR0,01\n"},
           {std::numeric_limits<std::int64_t>::max(), ":32A:260102EUR92233720368547758,07\n"},
       }) {
    MT103 m = Bare();
    m.Amount = c.amount;
    auto out = GenerateMT103(&m);
    ASSERT_TRUE(out) << c.amount << ": " << ErrorText(out.error());
    EXPECT_NE(out->find(c.want), std::string::npos) << c.amount;
  }
  MT103 m = Bare();
  m.OrderingCustomer = "N1\nN2";
  m.RemittanceInfo = "a\nb";
  auto out = *GenerateMT103(&m);
  // One search covers both parties and the remittance text up to the closing brace, so a stray
  // line between them would make it fail.
  EXPECT_NE(out.find(":50K:/A1\n N1\n N2\n:59:/B1\n B\n:70:a\n b\n}"), std::string::npos) << out;
}

// These fields have their own errors, returned before the joined list of problems is built.
TEST(GenerateMT103, Refusals) {
  EXPECT_TRUE(Is(::vantri::testing::MustFail(GenerateMT103(nullptr)), ErrMT103Nil));
  MT103 m = Bare();
  m.TransactionRef = "";
  EXPECT_TRUE(Is(::vantri::testing::MustFail(GenerateMT103(&m)), ErrMT103RefRequired));
  // Pointers to members let one loop empty either field; both must lead to the same error.
  for (auto clear : {&MT103::ValueDate, &MT103::Currency}) {
    MT103 n = Bare();
    n.*clear = "";
    auto r = GenerateMT103(&n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->Error(), "MT103 起息日/币种（:32A）必填");
  }
}

// Values that would end their line or block are refused, so the text never
// carries fields other than the record's.
TEST(GenerateMT103, RefusesValuesThatBreakTheLayout) {
  // Each row overwrites one string member of the complete record. The expected message names the
  // field by its tag, so the date and the currency would both appear as :32A.
  struct Case {
    std::string MT103::*field;
    const char* value;
    const char* want;  // empty: generated
  };
  for (const auto& c : std::initializer_list<Case>{
           {&MT103::Charges, "OUR\n:59:/EVIL\nMallory", "MT103 :71A 不能含回车、换行或花括号"},
           {&MT103::TransactionRef, "R}\n{4:\n:32A:260102EUR9,", "MT103 :20 不能含回车、换行或花括号"},
           {&MT103::BankOpCode, "CRED\r:59:/EVIL", "MT103 :23B 不能含回车、换行或花括号"},
           {&MT103::Block1BIC, "BKCHCNBJXXX}", "MT103 Block1 不能含回车、换行或花括号"},
           {&MT103::Block2BIC, "{", "MT103 Block2 不能含回车、换行或花括号"},
           {&MT103::Currency, "EUR\n", "MT103 :32A 不能含回车、换行或花括号"},
           {&MT103::BeneficiaryAccount, "DE002\n:59:/EVIL", "MT103 :59 不能含回车、换行或花括号"},
           {&MT103::OrderingAccount, "CN001\r", "MT103 :50K 不能含回车、换行或花括号"},
           {&MT103::BeneficiaryBank, "-}", "MT103 :57A 不能含回车、换行或花括号"},
           {&MT103::RemittanceInfo, "INV\n-}\n{4:", "MT103 :70 不能含花括号或单独的回车"},
           {&MT103::Beneficiary, "Bob\r:59:/EVIL", "MT103 :59 不能含花括号或单独的回车"},
           {&MT103::OrderingCustomer, "Alice\r", "MT103 :50K 不能含花括号或单独的回车"},
           // Line breaks in the multi-line fields stay continuation lines.
           {&MT103::Beneficiary, "Bob\n:59:/EVIL\nMallory", ""},
           {&MT103::RemittanceInfo, "INV 1\n:20:X", ""},
           {&MT103::Charges, "OUR: :59:", ""},
       }) {
    MT103 m = testing::CompleteMT103();
    m.*c.field = c.value;
    auto out = GenerateMT103(&m);
    // The rows to be generated hold text that looks like a field. Reading it back shows that it
    // did not replace the real one: with ":59:/EVIL" as a name line the account is still DE002.
    if (*c.want == 0) {
      ASSERT_TRUE(out) << c.value << ": " << ErrorText(out.error());
      auto back = ParseMT103(*out);
      ASSERT_TRUE(back) << c.value;
      EXPECT_EQ(back->BeneficiaryAccount, "DE002") << c.value;
      EXPECT_EQ(back->TransactionRef, "REF-2026-0001") << c.value;
      EXPECT_EQ(back->Amount, 123456) << c.value;
    } else {
      ASSERT_FALSE(out) << c.value;
      // Full equality also shows the order of the checks, since a message from the later layout
      // check would begin with "MT103 校验不通过".
      EXPECT_EQ(out.error()->Error(), c.want) << c.value;
    }
  }
}

TEST(ParseMT103, RoundTrip) {
  for (const MT103& m : {testing::CompleteMT103(), Bare()}) {
    auto back = ParseMT103(*GenerateMT103(&m));
    ASSERT_TRUE(back) << ErrorText(back.error());
    // Whole records can be compared because their BICs have 11 characters or are empty; one of 8
    // would come back padded and differ.
    EXPECT_EQ(*back, m);
  }
  // A name line that begins with ":" comes back as a name line.
  MT103 colon = Full();
  auto back = ParseMT103(*GenerateMT103(&colon));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->OrderingCustomer, "Orbital Ltd\n1 Launch Rd\n:not a tag");
}

// An 8-character BIC is written as its 11-character form, which is what
// both blocks need to read it back.
TEST(ParseMT103, ShortBICsArePadded) {
  // Unpadded, block 1 would read back as "BKCHCNBJ000", taking in three of the zeros, and block 2
  // would have 13 characters, fewer than the 15 the reader needs, and give an empty BIC.
  MT103 m = Bare();
  m.Block1BIC = "BKCHCNBJ";
  m.Block2BIC = "DEUTDEFF";
  auto out = GenerateMT103(&m);
  ASSERT_TRUE(out) << ErrorText(out.error());
  EXPECT_NE(out->find("{1:F01BKCHCNBJXXX0000000000}\n{2:I103DEUTDEFFXXXN}\n"), std::string::npos) << *out;
  auto back = ParseMT103(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Block1BIC, "BKCHCNBJXXX");
  EXPECT_EQ(back->Block2BIC, "DEUTDEFFXXX");
}

// What would not read back as written is refused, every problem at once;
// what is generated reads back as the record.
TEST(GenerateMT103, WritesOnlyWhatReadsBack) {
  // A function instead of a member pointer, so that a row can change several fields at once. The
  // lambdas must not capture anything, or they would not convert to this type.
  struct Case {
    void (*set)(MT103&);
    const char* problem;  // empty: generated
  };
  // "Ground\r\nGmbH" passes the check for bare CRs and is refused only here, because the reader
  // would trim the CR from the first line. The account "/CN001" is fine, as the reader removes
  // just the slash the writer added.
  for (const auto& c : std::initializer_list<Case>{
           {[](MT103& m) { m.Block1BIC = "BKCHCNBJ0"; }, "Block1BIC 须为 8 或 11 位大写字母与数字: \"BKCHCNBJ0\""},
           {[](MT103& m) { m.Block2BIC = "deutdeff"; }, "Block2BIC 须为 8 或 11 位大写字母与数字: \"deutdeff\""},
           {[](MT103& m) { m.ValueDate = "2601"; }, "ValueDate 须为 6 位数字（YYMMDD）: \"2601\""},
           {[](MT103& m) { m.ValueDate = "2601021"; }, "ValueDate 须为 6 位数字（YYMMDD）: \"2601021\""},
           {[](MT103& m) { m.ValueDate = " 60102"; }, "ValueDate 须为 6 位数字（YYMMDD）: \" 60102\""},
           {[](MT103& m) { m.Currency = "EURO"; }, "Currency 非法（非 ISO 4217 集合）: EURO"},
           {[](MT103& m) { m.Amount = 0; }, "Amount 必须大于 0"},
           {[](MT103& m) { m.Beneficiary = " "; }, "Beneficiary 必填"},
           {[](MT103& m) { m.OrderingAccount = "DE89 3704 0044"; },
            "OrderingAccount 不能含空白: \"DE89 3704 0044\""},
           {[](MT103& m) { m.BeneficiaryAccount = "DE89\t3704"; }, "BeneficiaryAccount 不能含空白: \"DE89\\t3704\""},
           {[](MT103& m) { m.BeneficiaryAccount = "DE89\u30003704"; }, "BeneficiaryAccount 不能含空白"},
           {[](MT103& m) { m.Charges = "OUR "; }, "Charges 首尾不能有空白: \"OUR \""},
           {[](MT103& m) { m.BankOpCode = " CRED"; }, "BankOpCode 首尾不能有空白: \" CRED\""},
           {[](MT103& m) { m.OrderingCustomer = "Orbital\n\nLtd"; }, "OrderingCustomer 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.OrderingCustomer = "Orbital\n   \nLtd"; }, "OrderingCustomer 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.Beneficiary = "Ground\r\nGmbH"; }, "Beneficiary 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.Beneficiary = "Ground\n GmbH"; }, "Beneficiary 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.RemittanceInfo = "INV 1\n\nINV 2"; }, "RemittanceInfo 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.RemittanceInfo = "\nINV 2"; }, "RemittanceInfo 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.RemittanceInfo = "INV 1\n"; }, "RemittanceInfo 不能有空行或首尾带空白的行"},
           {[](MT103& m) { m.Block1BIC = m.Block2BIC = ""; }, ""},
           {[](MT103& m) { m.BeneficiaryBank = m.RemittanceInfo = m.Charges = m.BankOpCode = ""; }, ""},
           {[](MT103& m) { m.OrderingAccount = "/CN001"; }, ""},
           {[](MT103& m) { m.Beneficiary = "Ground GmbH\n/2 Pad Rd\n:59:/X Y"; }, ""},
           {[](MT103& m) { m.RemittanceInfo = "航天 INV\n-"; }, ""},
       }) {
    MT103 m = testing::CompleteMT103();
    c.set(m);
    auto out = GenerateMT103(&m);
    if (*c.problem == 0) {
      ASSERT_TRUE(out) << ErrorText(out.error());
      auto back = ParseMT103(*out);
      ASSERT_TRUE(back) << *out;
      EXPECT_EQ(*back, m) << *out;
      continue;
    }
    ASSERT_FALSE(out) << c.problem;
    const std::string text = out.error()->Error();
    EXPECT_TRUE(text.starts_with("MT103 校验不通过: ")) << text;
    // Searches instead of comparing, because one change can cause several problems: a name of a
    // single blank counts as missing and also as a line that would be trimmed.
    EXPECT_NE(text.find(c.problem), std::string::npos) << text;
  }
  // Every problem at once.
  MT103 m = testing::CompleteMT103();
  // The two findings come in the order in which LayoutProblems tests the fields, date before
  // accounts, joined by "; ".
  m.ValueDate = "2601";
  m.OrderingAccount = "A B";
  auto out = GenerateMT103(&m);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error()->Error(),
            "MT103 校验不通过: ValueDate 须为 6 位数字（YYMMDD）: \"2601\"; OrderingAccount 不能含空白: \"A B\"");
}

TEST(ParseMT103, LenientReading) {
  // The text before block 1 is skipped by the scanner, and the blocks need no line breaks between
  // them.
  const std::string head = "junk{1:F01BKCHCNBJXXX0000000000}{2:I103DEUTDEFFXXXN}{3:{108:X}}";
  struct Case {
    const char* name;
    std::string block4;
    void (*check)(const MT103&);
  };
  // A line with just "-" has no special meaning to the reader. It joins the remittance text as a
  // further line, but is dropped after 71A, which keeps its first line only.
  for (const auto& c : std::initializer_list<Case>{
           {"dash after 70", ":20:R\n:32A:260102EUR1,\n:70:line\n-\n",
            [](const MT103& m) { EXPECT_EQ(m.RemittanceInfo, "line\n-"); }},
           {"dash after 71A", ":20:R\n:32A:260102EUR1,\n:71A:OUR\n-\n",
            [](const MT103& m) { EXPECT_EQ(m.Charges, "OUR"); }},
           {"account only on tag line", ":32A:260102EUR1,\n:50K:\n/ACC\nName\n",
            [](const MT103& m) {
              // The tag line is empty here, and an account is taken from nowhere else, so "/ACC"
              // becomes the first name line.
              EXPECT_EQ(m.OrderingAccount, "");
              EXPECT_EQ(m.OrderingCustomer, "/ACC\nName");
            }},
           {"account and name on tag line", ":32A:260102EUR1,\n:59: /ACC  First Name \n  second\n",
            [](const MT103& m) {
              // The blank before the slash is trimmed first; the next blank ends the account and
              // the rest of the line starts the name.
              EXPECT_EQ(m.BeneficiaryAccount, "ACC");
              EXPECT_EQ(m.Beneficiary, "First Name\nsecond");
            }},
           {"no field 20", ":32A:260102EUR1234.56\n",
            [](const MT103& m) {
              // The parser insists on field 32A alone, and it takes a point as well as a comma
              // before the hundredths.
              EXPECT_EQ(m.TransactionRef, "");
              EXPECT_EQ(m.Amount, 123456);
            }},
           {"crlf and blank lines", ":20:R\r\n\r\n   \r\n:32A:260102USD7,5\r\n:23B:CRED \r\n",
            [](const MT103& m) {
              EXPECT_EQ(m.TransactionRef, "R");
              EXPECT_EQ(m.Currency, "USD");
              // A single decimal counts as tenths, so "7,5" is 750. The CR of each CRLF goes with
              // the trimming.
              EXPECT_EQ(m.Amount, 750);
              EXPECT_EQ(m.BankOpCode, "CRED");
            }},
           {"later field wins, unknown tags and untagged lines dropped",
            "stray\n:20:A\n:21:RELATED\n:20:B\n:nocolon\n:71A ignored\n:32A:260102EUR1,\n",
            [](const MT103& m) {
              // The second :20: overwrites the first. ":71A ignored" lacks its closing colon and
              // so is no tag, which leaves the charges empty.
              EXPECT_EQ(m.TransactionRef, "B");
              EXPECT_EQ(m.Charges, "");
            }},
       }) {
    auto m = ParseMT103(head + "{4:\n" + c.block4 + "}{5:{CHK:0}}");
    ASSERT_TRUE(m) << c.name << ": " << ErrorText(m.error());
    c.check(*m);
  }
}

TEST(ParseMT103, Failures) {
  const std::string b12 = "{1:F01BKCHCNBJXXX0000000000}{2:I103DEUTDEFFXXXN}";
  struct Case {
    std::string in;
    const char* want;
  };
  // Braces decide several rows. In "a{b" the extra brace raises the depth to 2, so the final one
  // leaves it at 1 and the block counts as open. In "a}b" the block ends early and :32A falls
  // outside it. "260102EUR" has 9 characters, one too few. Rows lacking more than one thing show
  // that block 1 is looked at before 2, and 2 before 4.
  for (const auto& c : std::initializer_list<Case>{
           {b12 + "{4:\n:20:R\n}", "MT103 缺少 :32A 金额字段"},
           {b12 + "{4:\n:32A:260102EUR\n}", "MT103 :32A 值长度不足: \"260102EUR\""},
           {b12 + "{4:\n:32A:260102EURABC\n}", "MT103 :32A 金额解析失败: 金额整数部分非法: \"ABC\""},
           {b12 + "{4:\n:32A:260102EUR1,999\n}", "MT103 :32A 金额解析失败: 金额小数部分非法: \"999\""},
           {b12 + "{4:\n:32A:260102EUR1,\n", "MT 块 {4:...} 未闭合"},
           {b12 + "{4:\n:70:a{b\n:32A:260102EUR1,\n}", "MT 块 {4:...} 未闭合"},
           {b12 + "{4:\n:20:a}b\n:32A:260102EUR1,\n}", "MT103 缺少 :32A 金额字段"},
           {"{2:I103X}{4:\n:32A:260102EUR1,\n}", "MT103 缺少 Block1"},
           {"{1:A01X}{2:I103X}{4:}", "MT103 Block1 非法（须以 F01 开头）: \"A01X\""},
           {"{1:F01X}{4:}", "MT103 缺少 Block2"},
           {"{1:F01X}{2:O103X}{4:}", "MT103 Block2 非法（须以 I103 开头）: \"O103X\""},
           {"{1:F01X}{2:I103X}{3:{108:R}}", "MT103 缺少 Block4"},
           // A lone CR would start ":59:" for a reader that breaks lines there.
           {b12 + "{4:\n:32A:260102EUR1,\n:59:/DE002\r:59:/EVIL Mallory\n}", "MT103 Block4 不能含单独的回车"},
           {"", "MT103 缺少 Block1"},
           {"{", "MT103 缺少 Block1"},
       }) {
    auto m = ParseMT103(c.in);
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error()->Error(), c.want) << c.in;
  }
  auto m = ParseMT103(b12 + "{4:\n:32A:260102EURABC\n}");
  ASSERT_FALSE(m);
  // The amount error is wrapped rather than flattened into text, so the cause stays reachable.
  EXPECT_TRUE(m.error()->Unwrap() != nullptr);
  EXPECT_TRUE(Is(::vantri::testing::MustFail(ParseMT103(b12 + "{4:\n}")), ErrMT103No32A));
}

TEST(ParseMT103, BlocksReplaceEarlierOnes) {
  // The second block 1 stands after block 4 and still wins, because fields are read only once the
  // whole text has been scanned. Its content has 15 characters, enough for the 14 a BIC needs.
  auto m = ParseMT103("{1:F01AAAAAAAAAAA0}{2:I103BBBBBBBBBBBN}{4:\n:32A:260102EUR1,\n}{1:F01CCCCCCCCCCC0}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Block1BIC, "CCCCCCCCCCC");
  EXPECT_EQ(m->Block2BIC, "BBBBBBBBBBB");
}

}  // namespace
}  // namespace vantri::pellory::message
