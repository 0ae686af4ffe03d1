/*
 * Scores one payment by running its rules in a fixed order, where a rule that fires adds points
 * and one reason line, then maps the total to a level and an approval. NewRiskEngine gives the
 * engine a compliance engine and the default limits, and Assess reads both without changing them.
 * Reasons keep rule order with the decision last, and callers may see that order, so moving a rule
 * changes the result.
 */
#include "products/pellory/hcc/risk.h"

#include <fmt/format.h>

#include "platform/domain/record_json.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::pellory::hcc {

namespace {

using domain::detail::Key;

const auto kRiskFields = std::tuple{
    Key("Score", &RiskResult::Score),
    Key("Level", &RiskResult::Level),
    Key("Reasons", &RiskResult::Reasons),
    Key("Approved", &RiskResult::Approved),
};

constexpr int kHugePoints = 50, kLargePoints = 30, kAeroPoints = 15, kRegionPoints = 20, kNamePoints = 40,
              kCreditPoints = 30;
// These are hundredths, so 500000000 stands for 5000000.00; Assess applies the same bounds
// whatever the currency.
constexpr std::int64_t kHugeAmount = 500000000, kLargeAmount = 100000000;

}  // namespace

Json ToJson(const RiskResult& r) { return domain::detail::WriteFields(r, kRiskFields); }

const CreditLimits& DefaultCreditLimits() {
  static const CreditLimits limits{{"QX-CN-0001-BJ", 100000000}, {"QX-FR-0003-PAR", 200000000}, {"QX-FEE-INC", 0}};
  return limits;
}

std::shared_ptr<RiskEngine> NewRiskEngine() {
  auto e = std::make_shared<RiskEngine>();
  e->SetCompliance(NewComplianceEngine());
  e->SetCreditLimits(DefaultCreditLimits());
  return e;
}

void RiskEngine::SetCompliance(std::shared_ptr<const ComplianceEngine> compliance) {
  if (compliance) compliance_ = std::move(compliance);
}

void RiskEngine::SetCreditLimits(CreditLimits limits) { creditLimit_ = std::move(limits); }

// The prefix is compared before upper-casing, so "QX-ir-1" gives "IR" but "qx-ir-0001" gives an
// empty region. The second part is not checked against a country list: "QX-FEE-INC" gives "FEE".
std::string regionFromAccount(std::string_view account_id) {
  auto parts = text::Split(account_id, "-");
  if (parts.size() < 3 || parts[0] != "QX") return "";
  return text::UnicodeUpper(parts[1]);
}

Result<RiskResult> RiskEngine::Assess(const ctx::Context& ctx, const message::Pacs008* msg,
                                      const std::map<std::string, std::any>&) const {
  // Null is tested before the context, so a missing message is reported even when the context has
  // ended.
  if (msg == nullptr) return Fail(NewError("hcc: 风险评估失败: 报文为空"));
  if (ctx.Done()) return Fail(Wrap("hcc: 风险评估失败: ", ctx.Err()));

  RiskResult r;
  auto add = [&](int points, std::string reason) {
    r.Score += points;
    r.Reasons.push_back(std::move(reason));
  };

  // The bounds are strict and the bands exclude each other: 600000000 earns 50, not 50 + 30, and
  // exactly 500000000 falls into the large band.
  if (msg->Amount > kHugeAmount) {
    add(kHugePoints, fmt::format("巨额交易：{} > 5 亿分（+{}）", message::AmountStr(msg->Amount), kHugePoints));
  } else if (msg->Amount > kLargeAmount) {
    add(kLargePoints, fmt::format("大额交易：{} > 1 亿分（+{}）", message::AmountStr(msg->Amount), kLargePoints));
  }

  if (msg->Aero) {
    const std::string svc = text::UnicodeUpper(text::TrimUnicodeSpace(msg->Aero->SvcType));
    if (svc == "LAUNCH" || svc == "SAT_PROCUREMENT") {
      add(kAeroPoints, fmt::format("高风险航天服务类型：{}（+{}）", svc, kAeroPoints));
    }
  }

  if (compliance_) {
    const std::string payer_region = regionFromAccount(msg->DbtrAcct);
    const std::string payee_region = regionFromAccount(msg->CdtrAcct);
    const auto countries = compliance_->SanctionCountries();
    // Two sanctioned regions still add 20 once, and the reason shows both regions, with an empty
    // one left blank as in "/KP".
    if ((!payer_region.empty() && countries.contains(payer_region)) ||
        (!payee_region.empty() && countries.contains(payee_region))) {
      add(kRegionPoints, fmt::format("涉制裁关联国家（{}/{}）（+{}）", payer_region, payee_region, kRegionPoints));
    }
    if (auto names = compliance_->MatchNames({msg->DbtrName, msg->CdtrName}); !names.empty()) {
      add(kNamePoints, fmt::format("制裁名单命中：{}（+{}）", text::FormatList(names), kNamePoints));
    }
  }

  // Only the payer's account is looked up. An account missing from the map has no limit, while a
  // stored limit of 0 is exceeded by an amount of 1.
  if (auto it = creditLimit_.find(msg->DbtrAcct); it != creditLimit_.end() && it->second < msg->Amount) {
    add(kCreditPoints, fmt::format("超信用额度：账户 {} 限额 {} 分 < 交易 {} 分（+{}）", msg->DbtrAcct, it->second,
                                   msg->Amount, kCreditPoints));
  }

  // The higher bound must be tested first, or 70 would match the 40 branch. Huge plus region gives
  // 50 + 20 = 70, HIGH; a name hit alone gives 40, MEDIUM.
  if (r.Score >= 70) {
    r.Level = "HIGH";
    r.Approved = false;
    r.Reasons.push_back("评分 >= 70：拒绝交易");
  } else if (r.Score >= 40) {
    r.Level = "MEDIUM";
    r.Approved = false;
    r.Reasons.push_back("评分 40-69：人工复核");
  } else {
    r.Level = "LOW";
    r.Approved = true;
    r.Reasons.push_back("评分 < 40：自动通过");
  }
  return r;
}

}  // namespace vantri::pellory::hcc
