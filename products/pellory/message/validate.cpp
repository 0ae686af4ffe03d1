/*
 * Checks payment records field by field and gathers the problems as texts instead of stopping at
 * the first. The two message validators share Required for blank fields and then append their own
 * amount and currency checks; ValidatePacs008 also appends what ValidateAero finds when an
 * extension is set. A null message gives one text and ends the check before a field is read.
 */
#include "products/pellory/message/validate.h"

#include <utility>

#include <re2/re2.h>

#include "platform/text/text.h"

namespace vantri::pellory::message {

namespace {

void Required(std::vector<std::string>& out, std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  for (const auto& [name, value] : fields) {
    // Blank means empty after Unicode trimming, so a name of ideographic spaces counts as missing.
    // The value itself is not changed.
    if (text::TrimUnicodeSpace(*value).empty()) out.push_back(std::string(name) + " 必填");
  }
}

}  // namespace

bool validSvcType(std::string_view s) {
  for (const auto& t : AeroSvcTypes()) {
    if (t == s) return true;
  }
  return false;
}

std::vector<std::string> ValidateAero(const AeroXtnsn* a) {
  std::vector<std::string> out;
  // A null extension is an absent one and no problem, unlike a null message.
  if (a == nullptr) return out;
  // Unlike Required this does not trim, so a MssnId of two blanks passes.
  if (a->MssnId.empty()) out.push_back("AeroXtnsn.MssnId 必填");
  if (!a->SvcType.empty() && !validSvcType(a->SvcType)) {
    out.push_back("AeroXtnsn.SvcType 非法（不在服务类型清单内）: " + a->SvcType);
  }
  return out;
}

std::vector<std::string> ValidatePacs008(const Pacs008* p) {
  if (p == nullptr) return {"pacs.008 报文为空"};
  std::vector<std::string> out;
  Required(out, {{"MsgID", &p->MsgID},
                 {"CreDtTm", &p->CreDtTm},
                 {"UETR", &p->UETR},
                 {"DbtrName", &p->DbtrName},
                 {"DbtrAcct", &p->DbtrAcct},
                 {"CdtrName", &p->CdtrName},
                 {"CdtrAcct", &p->CdtrAcct}});
  if (p->Amount <= 0) out.push_back("Amount 必须大于 0");
  if (!ValidCurrencies().contains(p->Ccy)) out.push_back("Ccy 非法（非 ISO 4217 集合）: " + p->Ccy);
  // FullMatch must cover the whole string, so a valid UUID followed by a line feed fails. An empty
  // UETR is reported twice, here and by Required.
  if (!re2::RE2::FullMatch(p->UETR, uuidV4Pattern())) out.push_back("UETR 非法（须为 UUID v4 格式）: " + p->UETR);
  if (p->NbOfTxs <= 0) out.push_back("NbOfTxs 必须 >= 1");
  if (p->Aero) {
    for (auto& t : ValidateAero(&*p->Aero)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> ValidateMT103(const MT103* m) {
  if (m == nullptr) return {"MT103 报文为空"};
  std::vector<std::string> out;
  Required(out, {{"TransactionRef", &m->TransactionRef},
                 {"OrderingCustomer", &m->OrderingCustomer},
                 {"OrderingAccount", &m->OrderingAccount},
                 {"Beneficiary", &m->Beneficiary},
                 {"BeneficiaryAccount", &m->BeneficiaryAccount}});
  if (m->Amount <= 0) out.push_back("Amount 必须大于 0");
  if (!ValidCurrencies().contains(m->Currency)) out.push_back("Currency 非法（非 ISO 4217 集合）: " + m->Currency);
  return out;
}

}  // namespace vantri::pellory::message
