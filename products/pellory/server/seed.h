// The demonstration accounts put into the server's account store and the
// `accounts` table at every start, and the counts of the demonstration data
// the domain packages carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::pellory::settlement {
class MemoryAccountStore;
}
namespace vantri::pellory::security {
class CA;
}

namespace vantri::pellory::server {

struct seedAccount {
  std::string ID;
  std::string Owner;
  std::string Currency;
  std::int64_t InitialBalance = 0;
};
const std::vector<seedAccount>& seedAccountsSpec();

struct SeedResult {
  int Accounts = 0;
  int Certs = 0;
  int TopologySats = 0;
  int TopologyStations = 0;
  int SanctionEntries = 0;
  int CreditLimits = 0;
};

// Opens each account missing from the store (funded with its initial
// balance) and inserts each row missing from `accounts`; an existing account
// or row is left as it is.
Result<SeedResult> DemoSeed(const ctx::Context& c, const std::optional<db::Database>& db, const log::Logger& logger,
                            settlement::MemoryAccountStore& store, const security::CA* ca);

}  // namespace vantri::pellory::server
