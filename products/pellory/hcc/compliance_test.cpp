/*
 * Tests the screening through whole results: verdict, level, hit texts, KYC status and note.
 * Parties builds a valid message with chosen names, and the large table runs each pair through a
 * fresh engine. Other tests replace the language model with lambdas, provoke the two errors, and
 * compare a configured engine with a bare one. Several expectations rely on the built-in list and
 * KYC table, so a change to either must be followed here.
 */
#include "products/pellory/hcc/compliance.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "products/pellory/message/message_testing.h"

namespace vantri::pellory::hcc {
namespace {

using Texts = std::vector<std::string>;

const ctx::Context kCtx = ctx::Background();

message::Pacs008 Parties(std::string payer, std::string payee) {
  message::Pacs008 p = message::testing::ValidPacs008();
  p.DbtrName = std::move(payer);
  p.CdtrName = std::move(payee);
  // The outer blanks are deliberate: the prompt test expects them to arrive in the prompt
  // untrimmed.
  p.RmtInf = " launch fee ";
  return p;
}

TEST(DefaultSanctionList, Shape) {
  auto list = DefaultSanctionList();
  ASSERT_EQ(list->Entries.size(), 7u);
  struct Want {
    std::size_t words;
    const char* type;
    const char* country;
    const char* list;
  };
  // Describes the entries by number of words instead of by name, in list order. OSSMARK HARBOR
  // TRADING LLC, for instance, is the second entry and has four words.
  const std::vector<Want> want{{2, "PERSON", "XX", "UN-SIM"},  {4, "ENTITY", "XX", "OFAC-SIM"},
                               {3, "ENTITY", "IR", "EU-SIM"},  {2, "ENTITY", "XX", "UN-SIM"},
                               {3, "ENTITY", "KP", "OFAC-SIM"}, {2, "ENTITY", "XX", "EU-SIM"},
                               {2, "ENTITY", "XX", "UN-SIM"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& e = list->Entries[i];
    EXPECT_EQ(text::Split(e.Name, " ").size(), want[i].words) << e.Name;
    // An entry that upper-casing leaves unchanged has no lower-case letters.
    EXPECT_EQ(text::ToUpper(e.Name), e.Name);
    EXPECT_EQ(e.Type, want[i].type);
    EXPECT_EQ(e.Country, want[i].country);
    EXPECT_EQ(e.List, want[i].list);
  }
  // Seven entries collapse to three codes, because five of them share XX.
  EXPECT_EQ(NewComplianceEngine()->SanctionCountries(), (std::set<std::string>{"IR", "KP", "XX"}));
}

TEST(CheckPayment, Screening) {
  // Taken by position, so reordering the default list would change which names the cases below
  // use.
  const std::string person = DefaultSanctionList()->Entries[0].Name;  // also KYC_BLOCKED
  const std::string org = DefaultSanctionList()->Entries[5].Name;     // BRAXMOOR HOLDINGS, EU-SIM
  struct Case {
    const char* name;
    message::Pacs008 msg;
    const char* status;
    const char* level;
    Texts hits;
    const char* kyc;
  };
  // The cases pair each kind of finding with its verdict. A fuzzy match gives FLAG and an exact
  // one HIT, and the two mixed cases show that HIT wins whichever party it comes from. The
  // joint-venture name contains two entries and so yields two hits but still one FLAG. For the
  // listed person as payer, the list and the KYC table each add a hit. "quentaro partners" passes
  // because the KYC lookup is case-sensitive and that name is not on the sanction list.
  for (const auto& c : std::vector<Case>{
           {"demonstration parties", Parties("Corvine Aerospace Co., Ltd.", "Halvorn Operations S.A."), "PASS", "NONE",
            {}, "KYC_OK"},
           {"demonstration payer in upper case", Parties("CORVINE AEROSPACE CO., LTD.", "Halvorn Operations S.A."),
            "PASS", "NONE", {}, "KYC_OK"},
           {"payee exact in lower case with blanks", Parties("Corvine Aerospace Co., Ltd.", "  valdris koromov \t"),
            "HIT", "HIGH", {R"(收款方 "valdris koromov" 精确命中制裁名单 "VALDRIS KOROMOV"（UN-SIM）)"}, "KYC_OK"},
           {"payee exact framed by ideographic spaces", Parties("Corvine Aerospace Co., Ltd.", "\u3000VALDRIS KOROMOV\u3000"),
            "HIT", "HIGH", {R"(收款方 "VALDRIS KOROMOV" 精确命中制裁名单 "VALDRIS KOROMOV"（UN-SIM）)"}, "KYC_OK"},
           {"payer fuzzy inside a longer name", Parties("Global Braxmoor Holdings Group", "Halvorn"), "FLAG",
            "MEDIUM", {R"(付款方 "Global Braxmoor Holdings Group" 模糊命中名单关键词 "BRAXMOOR HOLDINGS"（EU-SIM）)"},
            "KYC_OK"},
           {"payer fuzzy, payee exact", Parties("Braxmoor Holdings GmbH", "Zarkan Petro Supply"), "HIT", "HIGH",
            {R"(付款方 "Braxmoor Holdings GmbH" 模糊命中名单关键词 "BRAXMOOR HOLDINGS"（EU-SIM）)",
             R"(收款方 "Zarkan Petro Supply" 精确命中制裁名单 "ZARKAN PETRO SUPPLY"（EU-SIM）)"},
            "KYC_OK"},
           {"payer exact, payee fuzzy", Parties("Zarkan Petro Supply", "Braxmoor Holdings GmbH"), "HIT", "HIGH",
            {R"(付款方 "Zarkan Petro Supply" 精确命中制裁名单 "ZARKAN PETRO SUPPLY"（EU-SIM）)",
             R"(收款方 "Braxmoor Holdings GmbH" 模糊命中名单关键词 "BRAXMOOR HOLDINGS"（EU-SIM）)"},
            "KYC_OK"},
           {"one party, two entries", Parties("SILTREN DYNAMICS / GRESKEL LOGISTICS JV", "Halvorn"), "FLAG", "MEDIUM",
            {R"(付款方 "SILTREN DYNAMICS / GRESKEL LOGISTICS JV" 模糊命中名单关键词 "GRESKEL LOGISTICS"（UN-SIM）)",
             R"(付款方 "SILTREN DYNAMICS / GRESKEL LOGISTICS JV" 模糊命中名单关键词 "SILTREN DYNAMICS"（UN-SIM）)"},
            "KYC_OK"},
           {"KYC pending", Parties("QUENTARO PARTNERS", "Halvorn"), "FLAG", "MEDIUM",
            {R"(付款方 "QUENTARO PARTNERS" KYC 状态为 PENDING（需补充资料）)"}, "KYC_PENDING"},
           {"KYC lookup is exact", Parties("quentaro partners", "Halvorn"), "PASS", "NONE", {}, "KYC_OK"},
           {"payer is the listed person", Parties(person, "Halvorn"), "HIT", "HIGH",
            {R"(付款方 "VALDRIS KOROMOV" 精确命中制裁名单 "VALDRIS KOROMOV"（UN-SIM）)",
             R"(付款方 "VALDRIS KOROMOV" KYC 状态为 BLOCKED（拒绝交易）)"},
            "KYC_BLOCKED"},
           {"KYC pending does not lower a hit", Parties("QUENTARO PARTNERS", org), "HIT", "HIGH",
            {R"(收款方 "BRAXMOOR HOLDINGS" 精确命中制裁名单 "BRAXMOOR HOLDINGS"（EU-SIM）)",
             R"(付款方 "QUENTARO PARTNERS" KYC 状态为 PENDING（需补充资料）)"},
            "KYC_PENDING"},
           {"blank names are skipped", Parties("   ", ""), "PASS", "NONE", {}, "KYC_OK"},
       }) {
    auto r = NewComplianceEngine()->CheckPayment(kCtx, &c.msg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Level, c.level) << c.name;
    Texts hits = r->Hits, want = c.hits;
    std::sort(hits.begin(), hits.end());  // the parties' order is not fixed
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hits, want) << c.name;
    EXPECT_EQ(r->KYC, c.kyc) << c.name;
    // Ties the review flag to FLAG in both directions: neither PASS nor HIT may set it.
    EXPECT_EQ(r->ReviewRequired, std::string(c.status) == "FLAG") << c.name;
    EXPECT_EQ(r->LLMNote, "") << c.name;
  }
}

TEST(CheckPayment, LanguageModelNote) {
  auto engine = NewComplianceEngine();
  std::vector<std::string> prompts;
  // The lambda captures prompts by reference, so the vector must outlive each call made through
  // this adapter.
  engine->SetLLMAdapter([&](const std::string& prompt) -> Result<std::string> {
    prompts.push_back(prompt);
    return std::string("\n  无明显 PEP 风险  \n");
  });
  // The payee's inner quotes check that names are escaped in the prompt, and the fuzzy payer gives
  // a FLAG that the model's reassuring answer must not lower.
  auto msg = Parties("Braxmoor Holdings GmbH", "Halvorn \"Ops\"");
  auto r = engine->CheckPayment(kCtx, &msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LLMNote, "无明显 PEP 风险");
  EXPECT_EQ(r->Status, "FLAG");
  // Equality with a one-element list also proves that the model was asked exactly once.
  EXPECT_EQ(prompts, Texts{"合规辅助分析：付款方 \"Braxmoor Holdings GmbH\"，收款方 \"Halvorn \\\"Ops\\\"\"，"
                           "交易用途 \" launch fee \"，请判断是否存在 PEP/负面新闻风险。"});

  // One model returns an error and the other throws; both must end in an empty note and a
  // successful screening.
  for (auto failing : std::vector<LLMFunc>{
           [](const std::string&) -> Result<std::string> { return Fail(NewError("gateway down")); },
           [](const std::string&) -> Result<std::string> { throw std::runtime_error("boom"); },
       }) {
    engine->SetLLMAdapter(failing);
    auto again = engine->CheckPayment(kCtx, &msg);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->LLMNote, "");
    EXPECT_EQ(again->Status, "FLAG");
    // The findings must equal those of the run with a working model, which shows that they do not
    // depend on it.
    EXPECT_EQ(again->Hits, r->Hits);
  }
}

TEST(CheckPayment, Errors) {
  auto engine = NewComplianceEngine();
  // The context is still live here, so the error can come only from the null message.
  auto none = engine->CheckPayment(kCtx, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Error(), "hcc: 合规筛查失败: 报文为空");

  // Cancels a derived context; the shared kCtx stays usable for the other tests.
  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  auto msg = Parties("A", "B");
  auto r = engine->CheckPayment(cancelled, &msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "hcc: 合规筛查失败: context canceled");
  // The added prefix must not hide the cause: callers can still recognise a cancellation with Is.
  EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled()));
}

TEST(ComplianceEngine, MatchNamesAndKYC) {
  auto engine = NewComplianceEngine();
  // The first and third names both match GRESKEL LOGISTICS, which is listed once; the blank name
  // is skipped, and the fourth adds SILTREN DYNAMICS.
  EXPECT_EQ(engine->MatchNames({"greskel logistics", "  ", "New Greskel Logistics Ltd", "Siltren Dynamics"}),
            (Texts{"GRESKEL LOGISTICS", "SILTREN DYNAMICS"}));
  EXPECT_TRUE(engine->MatchNames({"Corvine Aerospace Co., Ltd.", "Halvorn Operations S.A."}).empty());
  EXPECT_TRUE(engine->MatchNames({}).empty());

  EXPECT_EQ(engine->CheckKYC("VALDRIS KOROMOV"), "KYC_BLOCKED");
  // One leading blank is enough to miss the entry, since CheckKYC compares the name as given.
  EXPECT_EQ(engine->CheckKYC(" VALDRIS KOROMOV"), "KYC_OK");
  EXPECT_EQ(engine->CheckKYC("QUENTARO PARTNERS"), "KYC_PENDING");
  // Found in the table as KYC_OK, whereas the mixed-case spelling below is not found and gets the
  // same answer by default.
  EXPECT_EQ(engine->CheckKYC("CORVINE AEROSPACE CO., LTD."), "KYC_OK");
  EXPECT_EQ(engine->CheckKYC("Corvine Aerospace Co., Ltd."), "KYC_OK");
}

TEST(ComplianceEngine, BareEngineUsesTheDefaultListAndNoKYCTable) {
  const ComplianceEngine bare;
  EXPECT_EQ(bare.SanctionCountries(), (std::set<std::string>{"IR", "KP", "XX"}));
  EXPECT_EQ(bare.CheckKYC("VALDRIS KOROMOV"), "KYC_OK");
  auto msg = Parties("VALDRIS KOROMOV", "B");
  auto r = bare.CheckPayment(kCtx, &msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "HIT");
  // The configured engine gives two hits for this payer; without a KYC table the one from the
  // sanction list remains, and it is enough for HIT.
  EXPECT_EQ(r->Hits.size(), 1u);
  EXPECT_EQ(r->KYC, "KYC_OK");
}

TEST(ComplianceResult, Json) {
  ComplianceResult r{.Status = "PASS", .Level = "NONE", .Hits = {}, .KYC = "KYC_OK", .LLMNote = "", .ReviewRequired = false};
  // Compares the written text, which pins the order of the keys and the null for an empty Hits.
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"Status":"PASS","Level":"NONE","Hits":null,"KYC":"KYC_OK","LLMNote":"","ReviewRequired":false})");
  r.Hits = {"x"};
  EXPECT_EQ(ToJson(r)["Hits"], Json::array({"x"}));
}

}  // namespace
}  // namespace vantri::pellory::hcc
