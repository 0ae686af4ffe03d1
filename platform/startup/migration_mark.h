// A program's migrations skipped on a database that the same build has
// already migrated completely.
//
//   VT_CHECK(startup::UnderMigrationLock(c, db, [&]() -> Status {
//     return startup::MigrateUnlessCurrent(c, db, "caldrin", startup::BuildFingerprint(),
//                                          [&] { return AutoMigrate(c, db); }).status();
//   }));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::startup {

// The GNU build id of the running executable in hexadecimal: any change of
// the code, its migrations among it, gives another one. Empty when the
// executable carries none.
const std::string& BuildFingerprint();

// Runs `migrate` unless the database's mark for `program` holds
// `fingerprint`; after `migrate` succeeds the mark is set to it (table
// vantri_migration_marks). The mark is only written once a migration has
// completed, and is read and written where it is called: under
// UnderMigrationLock. An empty fingerprint always migrates and marks
// nothing. True when `migrate` ran.
Result<bool> MigrateUnlessCurrent(const ctx::Context& c, const db::Database& db, std::string_view program,
                                  const std::string& fingerprint, const std::function<Status()>& migrate);

}  // namespace vantri::startup
