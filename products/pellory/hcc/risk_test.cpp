/*
 * Runs payments through Assess and compares score, level, approval and the full ordered list of
 * reasons. Msg builds a payment from the shared valid fixture, a Case pairs it with the expected
 * points and rule reasons, and Check derives the decision line, level and approval from the
 * expected score. The engine is tested with replaced limits, without a compliance engine and with
 * its defaults; errors, region parsing and JSON have their own tests.
 */
#include "products/pellory/hcc/risk.h"

#include <gtest/gtest.h>

#include "products/pellory/message/message_testing.h"

namespace vantri::pellory::hcc {
namespace {

using Texts = std::vector<std::string>;

// A background context never ends, so the rule tests get past the context check in Assess.
const ctx::Context kCtx = ctx::Background();

// The default accounts carry region FR and, under the limits of the rule table, have no credit
// limit, so a case has to pass only the arguments for the rule it aims at.
message::Pacs008 Msg(std::int64_t amount, std::string payer_acct = "QX-FR-0009-LYS",
                     std::string payee_acct = "QX-FR-0003-PAR", std::string payer = "Corvine Aerospace Co., Ltd.",
                     std::optional<std::string> svc = std::nullopt) {
  message::Pacs008 p = message::testing::ValidPacs008();
  p.Amount = amount;
  p.DbtrAcct = std::move(payer_acct);
  p.CdtrAcct = std::move(payee_acct);
  p.DbtrName = std::move(payer);
  p.CdtrName = "Halvorn Operations S.A.";
  // Without svc the fixture's own Aero stays as it is; the "clean" case, which expects 0, relies
  // on that value firing no service rule.
  if (svc) {
    p.Aero = message::AeroXtnsn{};
    p.Aero->SvcType = *svc;
  }
  return p;
}

// Repeats the bounds of Assess on purpose as literals, so a changed bound there shows up as a
// failure here.
const char* Decision(int score) {
  return score >= 70 ? "评分 >= 70：拒绝交易" : score >= 40 ? "评分 40-69：人工复核" : "评分 < 40：自动通过";
}

struct Case {
  const char* name;
  message::Pacs008 msg;
  int score;
  Texts reasons;  // without the decision line
};

// The reasons are compared as a whole vector, so a missing, extra or reordered line fails as well
// as a wrong one.
void Check(const RiskEngine& engine, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = engine.Assess(kCtx, &c.msg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Score, c.score) << c.name;
    Texts want = c.reasons;
    want.push_back(Decision(c.score));
    EXPECT_EQ(r->Reasons, want) << c.name;
    EXPECT_EQ(r->Level, c.score >= 70 ? "HIGH" : c.score >= 40 ? "MEDIUM" : "LOW") << c.name;
    EXPECT_EQ(r->Approved, c.score < 40) << c.name;
  }
}

TEST(Assess, RuleTable) {
  auto engine = NewRiskEngine();
  // The map is replaced, not merged, so the default limit of QX-FR-0003-PAR is gone here. The 0
  // for QX-IR-0001-THR lets the last case fire a rule of each kind: 50 + 15 + 20 + 40 + 30 = 155.
  engine->SetCreditLimits({{"QX-FEE-INC", 0}, {"QX-CN-0001-BJ", 100000000}, {"QX-IR-0001-THR", 0}});
  // Taking the name from the default list ties the case to that entry, but the expected reason
  // still spells it out in upper case, so changing the first entry breaks the text.
  const std::string person = DefaultSanctionList()->Entries[0].Name;
  Check(*engine, {
      {"clean", Msg(1000), 0, {}},
      {"100000000 is not large", Msg(100000000), 0, {}},
      {"large", Msg(100000001), 30, {"大额交易：1000000.01 > 1 亿分（+30）"}},
      {"500000000 is large, not huge", Msg(500000000), 30, {"大额交易：5000000.00 > 1 亿分（+30）"}},
      {"huge", Msg(500000001), 50, {"巨额交易：5000000.01 > 5 亿分（+50）"}},
      {"launch trimmed and upper-cased", Msg(1000, "QX-FR-1-A", "QX-FR-2-B", "P", " launch \t"), 15,
       {"高风险航天服务类型：LAUNCH（+15）"}},
      {"satellite procurement", Msg(1000, "QX-FR-1-A", "QX-FR-2-B", "P", "SAT_PROCUREMENT"), 15,
       {"高风险航天服务类型：SAT_PROCUREMENT（+15）"}},
      {"other service type", Msg(1000, "QX-FR-1-A", "QX-FR-2-B", "P", "INSURANCE"), 0, {}},
      {"payer region sanctioned", Msg(1000, "QX-IR-0002-THR"), 20, {"涉制裁关联国家（IR/FR）（+20）"}},
      {"payee region sanctioned, payer without region", Msg(1000, "GL-NET", "QX-KP-7"), 20,
       {"涉制裁关联国家（/KP）（+20）"}},
      {"region upper-cased", Msg(1000, "QX-xx-1"), 20, {"涉制裁关联国家（XX/FR）（+20）"}},
      {"prefix is case-sensitive", Msg(1000, "qx-ir-0001"), 0, {}},
      {"sanctioned name", Msg(1000, "QX-FR-1-A", "QX-FR-2-B", person), 40,
       {"制裁名单命中：[VALDRIS KOROMOV]（+40）"}},
      {"limit 0 exceeded by any amount", Msg(1, "QX-FEE-INC"), 30,
       {"超信用额度：账户 QX-FEE-INC 限额 0 分 < 交易 1 分（+30）"}},
      {"limit equal to amount", Msg(100000000, "QX-CN-0001-BJ"), 0, {}},
      {"large and over limit", Msg(100000001, "QX-CN-0001-BJ"), 60,
       {"大额交易：1000000.01 > 1 亿分（+30）", "超信用额度：账户 QX-CN-0001-BJ 限额 100000000 分 < 交易 100000001 分（+30）"}},
      {"huge and sanctioned region reach 70", Msg(600000000, "QX-KP-1-X"), 70,
       {"巨额交易：6000000.00 > 5 亿分（+50）", "涉制裁关联国家（KP/FR）（+20）"}},
      {"everything", Msg(600000000, "QX-IR-0001-THR", "QX-FR-0003-PAR", person, "LAUNCH"), 155,
       {"巨额交易：6000000.00 > 5 亿分（+50）", "高风险航天服务类型：LAUNCH（+15）", "涉制裁关联国家（IR/FR）（+20）",
        "制裁名单命中：[VALDRIS KOROMOV]（+40）",
        "超信用额度：账户 QX-IR-0001-THR 限额 0 分 < 交易 600000000 分（+30）"}},
  });
}

// Without compliance the region and name rules are skipped, so a payment that would also earn 20 +
// 40 stops at 50 + 15 = 65, which is MEDIUM rather than HIGH.
TEST(Assess, WithoutComplianceEngine) {
  RiskEngine bare;
  bare.SetCompliance(nullptr);  // leaves it absent
  const std::string person = DefaultSanctionList()->Entries[0].Name;
  Check(bare, {
      {"names and regions do not count", Msg(600000000, "QX-IR-0001-THR", "QX-KP-1", person, "LAUNCH"), 65,
       {"巨额交易：6000000.00 > 5 亿分（+50）", "高风险航天服务类型：LAUNCH（+15）"}},
      {"no limits", Msg(1, "QX-FEE-INC"), 0, {}},
  });
  // Limits work without a compliance engine: the same payment that scored 0 above now scores 30.
  bare.SetCreditLimits(DefaultCreditLimits());
  Check(bare, {{"default limits", Msg(1, "QX-FEE-INC"), 30, {"超信用额度：账户 QX-FEE-INC 限额 0 分 < 交易 1 分（+30）"}}});
}

// Uses the limits set by NewRiskEngine itself, so these cases fail if the factory stops installing
// them or the compliance engine.
TEST(Assess, DefaultEngine) {
  auto engine = NewRiskEngine();
  engine->SetCompliance(nullptr);  // keeps the engine's own compliance engine
  Check(*engine, {
      {"default limit of the demonstration payer", Msg(100000001, "QX-CN-0001-BJ"), 60,
       {"大额交易：1000000.01 > 1 亿分（+30）", "超信用额度：账户 QX-CN-0001-BJ 限额 100000000 分 < 交易 100000001 分（+30）"}},
      {"sanctioned name counts", Msg(1, "QX-FR-1-A", "QX-FR-2-B", "Greskel Logistics"), 40,
       {"制裁名单命中：[GRESKEL LOGISTICS]（+40）"}},
  });
}

TEST(Assess, Errors) {
  auto engine = NewRiskEngine();
  auto none = engine->Assess(kCtx, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Error(), "hcc: 风险评估失败: 报文为空");
  // A zero timeout has run out by the time Assess looks at the context, so no waiting is needed.
  auto expired = kCtx.WithTimeout(std::chrono::nanoseconds(0));
  auto msg = Msg(1);
  auto r = engine->Assess(expired, &msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "hcc: 风险评估失败: context deadline exceeded");
  // The added prefix must not hide the cause: the wrapped error still has to match the deadline
  // error.
  EXPECT_TRUE(Is(r.error(), ctx::ErrDeadlineExceeded()));
}

TEST(RegionFromAccount, Cases) {
  // "QX--1" has three parts and passes the size check, yet its region is empty; "QX-CN" has only
  // two parts and is refused by that check.
  for (const auto& [id, want] : std::vector<std::pair<const char*, const char*>>{
           {"QX-CN-0001-BJ", "CN"}, {"QX-FEE-INC", "FEE"}, {"QX-ir-1", "IR"}, {"qx-ir-0001", ""},
           {"GL-NET", ""},          {"QX-CN", ""},          {"", ""},         {"QX--1", ""}}) {
    EXPECT_EQ(regionFromAccount(id), want) << id;
  }
}

TEST(RiskResult, Json) {
  RiskResult r{.Score = 40, .Level = "MEDIUM", .Reasons = {"评分 40-69：人工复核"}, .Approved = false};
  // Compares the exact text, so the order of the keys counts as well as their names and values.
  EXPECT_EQ(json::Write(ToJson(r)), R"({"Score":40,"Level":"MEDIUM","Reasons":["评分 40-69：人工复核"],"Approved":false})");
}

}  // namespace
}  // namespace vantri::pellory::hcc
