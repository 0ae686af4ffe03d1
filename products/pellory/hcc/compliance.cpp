/*
 * Screens a payment's two parties and collects the findings in one ComplianceResult. CheckPayment
 * matches both names against the sanction list, then looks up the payer's KYC status, and passes
 * each finding through Raise, so the gravest one decides Status and Level while Hits keeps them
 * all. The language model comes last and fills in a note without touching the verdict. MatchNames
 * applies the same name matching to any list of names. The engine's list, table and adapter must
 * be set before threads share it, since nothing here locks.
 */
#include "products/pellory/hcc/compliance.h"

#include <algorithm>

#include "platform/domain/record_json.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::pellory::hcc {

namespace {

using domain::detail::Key;

// WriteFields takes its JSON keys from this table, so a new field of ComplianceResult has to be
// added here to appear in the output.
const auto kResultFields = std::tuple{
    Key("Status", &ComplianceResult::Status),   Key("Level", &ComplianceResult::Level),
    Key("Hits", &ComplianceResult::Hits),       Key("KYC", &ComplianceResult::KYC),
    Key("LLMNote", &ComplianceResult::LLMNote), Key("ReviewRequired", &ComplianceResult::ReviewRequired),
};

// Entry 1's person is also the KYC table's blocked name.
constexpr std::string_view kBlockedPerson = "VALDRIS KOROMOV";
constexpr std::string_view kPendingPartner = "QUENTARO PARTNERS";
constexpr std::string_view kDemoPayer = "CORVINE AEROSPACE CO., LTD.";

enum class Match { kNone, kExact, kFuzzy };

// candidate is trimmed and not empty.
Match MatchName(std::string_view candidate, std::string_view entry) {
  // Equality is tested first, because an equal name also contains the entry and would otherwise
  // count as fuzzy. "Braxmoor Holdings" is exact for BRAXMOOR HOLDINGS, "Braxmoor Holdings GmbH"
  // is fuzzy, and "Braxmoor" alone is no match, since the entry must lie whole inside the
  // candidate.
  if (text::UnicodeEqualFold(candidate, entry)) return Match::kExact;
  if (text::UnicodeLower(candidate).find(text::UnicodeLower(entry)) != std::string::npos) return Match::kFuzzy;
  return Match::kNone;
}

// A HIT is never lowered.
void Raise(ComplianceResult& r, std::string_view status, std::string_view level) {
  // Makes the result independent of the order of findings: after a HIT from the list, a pending
  // KYC status leaves HIT and HIGH in place.
  if (r.Status == "HIT") return;
  r.Status = std::string(status);
  r.Level = std::string(level);
}

}  // namespace

Json ToJson(const ComplianceResult& r) {
  Json j = domain::detail::WriteFields(r, kResultFields);
  // An empty list is replaced by null after writing, so readers of the JSON must accept both null
  // and an array.
  if (r.Hits.empty()) j["Hits"] = nullptr;
  return j;
}

std::shared_ptr<const SanctionList> DefaultSanctionList() {
  // Built once, on the first call, and shared by every engine; the const element type keeps
  // callers from changing it.
  static const auto list = std::make_shared<const SanctionList>(SanctionList{{
      {std::string(kBlockedPerson), "PERSON", "XX", "UN-SIM"},
      {"OSSMARK HARBOR TRADING LLC", "ENTITY", "XX", "OFAC-SIM"},
      {"ZARKAN PETRO SUPPLY", "ENTITY", "IR", "EU-SIM"},
      {"GRESKEL LOGISTICS", "ENTITY", "XX", "UN-SIM"},
      {"TOLVENAR MARINE EXPORT", "ENTITY", "KP", "OFAC-SIM"},
      {"BRAXMOOR HOLDINGS", "ENTITY", "XX", "EU-SIM"},
      {"SILTREN DYNAMICS", "ENTITY", "XX", "UN-SIM"},
  }});
  return list;
}

std::shared_ptr<ComplianceEngine> NewComplianceEngine() {
  auto e = std::make_shared<ComplianceEngine>();
  e->list_ = DefaultSanctionList();
  e->kyc_ = {
      {std::string(kDemoPayer), std::string(KYCOk)},
      {std::string(kBlockedPerson), std::string(KYCBlocked)},
      {std::string(kPendingPartner), std::string(KYCPending)},
  };
  return e;
}

// A default-constructed engine has a null list_ and falls back to the shared default. The
// reference stays valid because that list is held in a static.
const SanctionList& ComplianceEngine::list() const { return list_ ? *list_ : *DefaultSanctionList(); }

// An empty function turns the note off again, as CheckPayment tests llm_ before calling it.
void ComplianceEngine::SetLLMAdapter(LLMFunc fn) { llm_ = std::move(fn); }

std::string ComplianceEngine::CheckKYC(std::string_view name) const {
  auto it = kyc_.find(name);
  return it == kyc_.end() ? std::string(KYCOk) : it->second;
}

std::vector<std::string> ComplianceEngine::MatchNames(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string_view name = text::TrimUnicodeSpace(raw);
    if (name.empty()) continue;
    for (const auto& e : list().Entries) {
      if (MatchName(name, e.Name) == Match::kNone) continue;
      // Two names may match the same entry, so it is added only if not there yet.
      if (std::find(out.begin(), out.end(), e.Name) == out.end()) out.push_back(e.Name);
    }
  }
  return out;
}

std::set<std::string> ComplianceEngine::SanctionCountries() const {
  std::set<std::string> out;
  for (const auto& e : list().Entries)
    if (!e.Country.empty()) out.insert(e.Country);
  return out;
}

Result<ComplianceResult> ComplianceEngine::CheckPayment(const ctx::Context& ctx, const message::Pacs008* msg) const {
  // Must come before anything reads msg.
  if (msg == nullptr) return Fail(NewError("hcc: 合规筛查失败: 报文为空"));
  if (ctx.Done()) return Fail(Wrap("hcc: 合规筛查失败: ", ctx.Err()));

  ComplianceResult r{.Status = "PASS", .Level = "NONE", .Hits = {}, .KYC = "", .LLMNote = "", .ReviewRequired = false};
  const std::pair<std::string_view, const std::string*> parties[] = {{"付款方", &msg->DbtrName},
                                                                     {"收款方", &msg->CdtrName}};
  for (const auto& [label, raw] : parties) {
    std::string_view name = text::TrimUnicodeSpace(*raw);
    if (name.empty()) continue;
    // Runs through the whole list even after an exact match, so one name can yield several hits.
    for (const auto& e : list().Entries) {
      Match m = MatchName(name, e.Name);
      if (m == Match::kNone) continue;
      const bool exact = m == Match::kExact;
      if (exact) {
        Raise(r, "HIT", "HIGH");
      } else {
        Raise(r, "FLAG", "MEDIUM");
      }
      r.Hits.push_back(std::string(label) + " " + text::Quote(name) +
                       (exact ? " 精确命中制裁名单 " : " 模糊命中名单关键词 ") + text::Quote(e.Name) + "（" +
                       e.List + "）");
    }
  }

  r.KYC = CheckKYC(msg->DbtrName);
  if (r.KYC == KYCBlocked) {
    Raise(r, "HIT", "HIGH");
    r.Hits.push_back("付款方 " + text::Quote(msg->DbtrName) + " KYC 状态为 BLOCKED（拒绝交易）");
  } else if (r.KYC == KYCPending) {
    Raise(r, "FLAG", "MEDIUM");
    r.Hits.push_back("付款方 " + text::Quote(msg->DbtrName) + " KYC 状态为 PENDING（需补充资料）");
  }
  // Read off once all findings are in: a FLAG that a later finding turned into a HIT needs no
  // review flag.
  r.ReviewRequired = r.Status == "FLAG";

  if (llm_) {
    const std::string prompt = "合规辅助分析：付款方 " + text::Quote(msg->DbtrName) + "，收款方 " +
                               text::Quote(msg->CdtrName) + "，交易用途 " + text::Quote(msg->RmtInf) +
                               "，请判断是否存在 PEP/负面新闻风险。";
    try {
      if (auto note = llm_(prompt)) r.LLMNote = std::string(text::TrimUnicodeSpace(*note));
    } catch (...) {
      // A throwing model counts as a failing one: no note.
    }
  }
  return r;
}

}  // namespace vantri::pellory::hcc
