// Risk scoring of a pacs.008: fixed points for large amounts, high-risk
// aerospace services, sanctioned regions and names, and exceeded credit
// limits; the score decides the level and whether the payment is approved.
//
//   score  >= 70 HIGH (refused), 40..69 MEDIUM (manual review), < 40 LOW (approved)
//
// Engines take no locks: configure them first, then every call only reads.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/pellory/hcc/compliance.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::hcc {

using CreditLimits = std::map<std::string, std::int64_t, std::less<>>;

// "QX-CN-0001-BJ" 100000000, "QX-FR-0003-PAR" 200000000, "QX-FEE-INC" 0.
const CreditLimits& DefaultCreditLimits();

struct RiskResult {
  int Score = 0;
  std::string Level;                 // "LOW", "MEDIUM" or "HIGH"
  std::vector<std::string> Reasons;  // one per rule that fired, then the decision
  bool Approved = false;

  bool operator==(const RiskResult&) const = default;
};

Json ToJson(const RiskResult& r);

class RiskEngine {
 public:
  // No compliance engine and no credit limits.
  RiskEngine() = default;

  // Replaces the compliance engine; null leaves it unchanged.
  void SetCompliance(std::shared_ptr<const ComplianceEngine> compliance);
  void SetCreditLimits(CreditLimits limits);

  // "hcc: 风险评估失败: 报文为空" for no message; the context's error when it
  // has ended. No rule reads extra.
  Result<RiskResult> Assess(const ctx::Context& ctx, const message::Pacs008* msg,
                            const std::map<std::string, std::any>& extra = {}) const;

 private:
  std::shared_ptr<const ComplianceEngine> compliance_;
  CreditLimits creditLimit_;
};

// A risk engine over a new NewComplianceEngine() with DefaultCreditLimits.
std::shared_ptr<RiskEngine> NewRiskEngine();

// The upper-cased second part of "QX-<region>-..." ids of three parts or
// more; empty otherwise ("QX-CN-0001-BJ" -> "CN", "GL-NET" -> "").
std::string regionFromAccount(std::string_view account_id);

}  // namespace vantri::pellory::hcc
