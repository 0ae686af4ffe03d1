// Compliance screening of a pacs.008: the payer's and the payee's names
// against a simulated sanction list, the payer's KYC status from a built-in
// table, and an optional free-text note from a language model.
//
//   auto engine = NewComplianceEngine();
//   engine->SetLLMAdapter(ask_gateway);     // before the engine is shared
//   auto r = engine->CheckPayment(ctx, &pacs);
//
// Engines take no locks: configure them first, then every call only reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::hcc {

struct SanctionEntry {
  std::string Name;     // upper-case Latin letters and single blanks
  std::string Type;     // "PERSON" or "ENTITY"
  std::string Country;  // two-letter code
  std::string List;     // the list the entry comes from

  bool operator==(const SanctionEntry&) const = default;
};

struct SanctionList {
  std::vector<SanctionEntry> Entries;
};

// The seven simulated entries (fictitious names).
std::shared_ptr<const SanctionList> DefaultSanctionList();

inline constexpr std::string_view KYCOk = "KYC_OK";
inline constexpr std::string_view KYCBlocked = "KYC_BLOCKED";
inline constexpr std::string_view KYCPending = "KYC_PENDING";

struct ComplianceResult {
  std::string Status;  // "PASS", "FLAG" or "HIT"
  std::string Level;   // "NONE", "MEDIUM" or "HIGH"
  std::vector<std::string> Hits;  // in the order found; null in JSON when empty
  std::string KYC;
  std::string LLMNote;
  bool ReviewRequired = false;  // exactly when Status is "FLAG"

  bool operator==(const ComplianceResult&) const = default;
};

Json ToJson(const ComplianceResult& r);

// Asks a language model; the text of its answer or an error.
using LLMFunc = std::function<Result<std::string>(const std::string& prompt)>;

class ComplianceEngine {
 public:
  // No list (the default list is used), no KYC table, no language model.
  ComplianceEngine() = default;

  void SetLLMAdapter(LLMFunc fn);

  // "hcc: 合规筛查失败: 报文为空" for no message; the context's error when it
  // has ended. Otherwise the screening result; a failing model is no error.
  Result<ComplianceResult> CheckPayment(const ctx::Context& ctx, const message::Pacs008* msg) const;
  // Exact lookup; unknown names give "KYC_OK".
  std::string CheckKYC(std::string_view name) const;
  // Names of the entries matching any of the names, each at most once, in
  // the order matched.
  std::vector<std::string> MatchNames(const std::vector<std::string>& names) const;
  // The entries' non-empty country codes.
  std::set<std::string> SanctionCountries() const;

 private:
  friend std::shared_ptr<ComplianceEngine> NewComplianceEngine();
  const SanctionList& list() const;

  std::shared_ptr<const SanctionList> list_;
  std::map<std::string, std::string, std::less<>> kyc_;
  LLMFunc llm_;
};

// An engine with DefaultSanctionList, the built-in KYC table and no model.
std::shared_ptr<ComplianceEngine> NewComplianceEngine();

}  // namespace vantri::pellory::hcc
