/*
 * Simulates the correspondent in memory: SendPayment checks a payment, gives it a number and
 * stores a status under the resulting reference, which QueryStatus later looks up. The counter and
 * the status map are shared between threads and are touched only under the mutex. GetStatement
 * uses neither and builds a new statement from the date alone.
 */
#include "products/pellory/message/cips.h"

#include <cstdio>

#include "platform/domain/record_json.h"
#include "platform/text/text.h"
#include "products/pellory/message/validate.h"
#include "products/pellory/message/xml.h"

namespace vantri::pellory::message {

const Error ErrCIPSNilPayment = NewError("CIPS 支付报文为空");
const Error ErrStatementDateRequired = NewError("对账单日期必填");

namespace {

using domain::detail::Key;

const auto kCamtEntryFields = std::tuple{
    Key("DrCrInd", &CamtEntry::DrCrInd),
    Key("Amount", &CamtEntry::Amount),
    Key("Ccy", &CamtEntry::Ccy),
    Key("Desc", &CamtEntry::Desc),
};

const auto kCamt053Fields = std::tuple{
    Key("StmtId", &Camt053Stmt::StmtId),
    Key("RelatedRef", &Camt053Stmt::RelatedRef),
    Key("Entries", &Camt053Stmt::Entries),
};

}  // namespace

Json ToJson(const CamtEntry& e) { return domain::detail::WriteFields(e, kCamtEntryFields); }
Json ToJson(const Camt053Stmt& s) { return domain::detail::WriteFields(s, kCamt053Fields); }

std::unique_ptr<MockCIPS> NewMockCIPS() { return std::make_unique<MockCIPS>(); }

Result<std::string> MockCIPS::SendPayment(const ctx::Context&, const Pacs008* p) {
  if (p == nullptr) return Fail(ErrCIPSNilPayment);
  if (auto problems = ValidatePacs008(p); !problems.empty()) {
    return Fail(NewError("CIPS 支付报文校验失败: " + text::FormatList(problems)));
  }
  // The rendered XML is dropped; the call is made so that a payment that cannot be rendered is
  // refused before it takes a number.
  if (auto xml = GeneratePacs008(p); !xml) return Fail(Wrap("CIPS 报文序列化失败: ", xml.error()));

  // Locking starts only after the checks, which work on p alone. The increment and the map entry
  // share one lock, so no two sends get the same number.
  std::lock_guard lock(mu_);
  ++seq_;
  char ref[32];
  std::snprintf(ref, sizeof ref, "CIPS-%010lld", static_cast<long long>(seq_));
  status_[ref] = "ACCP";
  return std::string(ref);
}

Result<std::string> MockCIPS::QueryStatus(const ctx::Context&, std::string_view ref) {
  std::lock_guard lock(mu_);
  auto it = status_.find(ref);
  if (it == status_.end()) return Fail(NewError("CIPS 参考号不存在: " + std::string(ref)));
  // The status is copied into the result while the lock is still held.
  return it->second;
}

Result<std::shared_ptr<Camt053Stmt>> MockCIPS::GetStatement(const ctx::Context&, std::string_view date) {
  if (date.empty()) return Fail(ErrStatementDateRequired);
  auto stmt = std::make_shared<Camt053Stmt>();
  stmt->StmtId = "QX-" + std::string(date) + "-0001";
  stmt->RelatedRef = "CIPS-mock";
  return stmt;
}

}  // namespace vantri::pellory::message
