// The one-click demonstration: one aerospace launch-fee payment carried from
// message to settlement and receipt, on objects private to the run.
#pragma once

#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::hcc {
class ComplianceEngine;
}
namespace vantri::pellory::security {
class CA;
}
namespace vantri::pellory::settlement {
class MemoryAccountStore;
}

namespace vantri::pellory::server {

// The optional body of the run route; blank fields take their defaults.
struct DemoRunRequest {
  std::string AmountCents;
  std::string SvcType;
  std::string DbtrAcct;
  std::string CdtrAcct;
  std::string RmtInf;
};

inline constexpr std::int64_t kDemoDefaultAmount = 5000000000;

// The demonstration pacs.008 with a fresh MsgID and UETR.
message::Pacs008 demoPacs(const DemoRunRequest& req);
// Opens and funds the five demonstration accounts in a new store.
Status openDemoAccounts(settlement::MemoryAccountStore& store);
// The run: a DemoResult as JSON; an error only without a certificate
// authority ("PKI 未初始化").
Result<Json> runDemo(const ctx::Context& c, const DemoRunRequest& req, std::shared_ptr<security::CA> pki,
                     std::shared_ptr<hcc::ComplianceEngine> compliance);

}  // namespace vantri::pellory::server
