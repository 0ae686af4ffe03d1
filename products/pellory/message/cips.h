// A simulated cross-border correspondent with statements modelled on camt.053.
// It never connects anywhere: accepted payments are numbered and recorded as
// "ACCP" in memory for the life of the object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::message {

struct CamtEntry {
  std::string DrCrInd;  // debit or credit indicator
  std::int64_t Amount = 0;  // hundredths
  std::string Ccy;
  std::string Desc;

  bool operator==(const CamtEntry&) const = default;
};

struct Camt053Stmt {
  std::string StmtId;
  std::string RelatedRef;
  std::vector<CamtEntry> Entries;

  bool operator==(const Camt053Stmt&) const = default;
};

Json ToJson(const CamtEntry& e);
Json ToJson(const Camt053Stmt& s);

// "CIPS 支付报文为空", "对账单日期必填".
extern const Error ErrCIPSNilPayment;
extern const Error ErrStatementDateRequired;

class CIPSCorrespondent {
 public:
  virtual ~CIPSCorrespondent() = default;
  virtual Result<std::shared_ptr<Camt053Stmt>> GetStatement(const ctx::Context& ctx, std::string_view date) = 0;
  virtual Result<std::string> QueryStatus(const ctx::Context& ctx, std::string_view ref) = 0;
  virtual Result<std::string> SendPayment(const ctx::Context& ctx, const Pacs008* p) = 0;
};

class MockCIPS final : public CIPSCorrespondent {
 public:
  MockCIPS() = default;

  // "QX-<date>-0001", related reference "CIPS-mock", no entries.
  Result<std::shared_ptr<Camt053Stmt>> GetStatement(const ctx::Context& ctx, std::string_view date) override;
  // The status recorded for ref, or "CIPS 参考号不存在: <ref>".
  Result<std::string> QueryStatus(const ctx::Context& ctx, std::string_view ref) override;
  // Validates and renders p, then numbers it "CIPS-%010d" and records "ACCP".
  // A refused payment consumes no number.
  Result<std::string> SendPayment(const ctx::Context& ctx, const Pacs008* p) override;

 private:
  std::mutex mu_;
  std::int64_t seq_ = 0;
  std::map<std::string, std::string, std::less<>> status_;
};

std::unique_ptr<MockCIPS> NewMockCIPS();

}  // namespace vantri::pellory::message
