// The check of an audit table's hash chain: every link recomputed from the
// stored rows, in id order.
//
//   VT_TRY(bool valid, audit::VerifyChain(c, db, "brennic_audit_log", 0, 0));
#pragma once

#include <cstdint>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::audit {

// Whether the rows of `table` with first_id <= id <= last_id (0: no bound)
// form an intact chain. A row with empty prev_hash and hash predates the
// chain and is skipped; the expected previous hash starts empty and starts
// empty again after such a row. An error means the check did not run.
Result<bool> VerifyChain(const ctx::Context& c, const db::Database& db, const std::string& table, uint64_t first_id,
                         uint64_t last_id);

}  // namespace vantri::audit
