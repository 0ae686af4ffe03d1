// Table set-up of the product servers: the shared platform tables and the
// AI product's own, created or completed by db::Migrate.
//
//   VT_CHECK(model::MigratePlatformTables(ctx, db, {.foreign_keys = true,
//                                                   .audit_table = "caldrin_audit_logs"}));
//   VT_CHECK(model::MigrateAIProductTables(ctx, db));   // AI product only
#pragma once

#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::model {

struct MigrateOptions {
  // A foreign-key constraint for each reference; every product server but
  // the AI product asks for them.
  bool foreign_keys = false;
  // The product's own audit table of the AuditLog form; empty: none.
  std::string audit_table{};
  // The audit_archives table, for products that run audit archives.
  bool audit_archives = false;
};

// The shared platform tables in migration order (referenced tables first),
// without the audit tables.
std::vector<std::string> PlatformTableNames();
// The AI product's tables in migration order.
std::vector<std::string> AIProductTableNames();

// Creates the missing platform tables and completes existing ones.
Status MigratePlatformTables(const ctx::Context& ctx, const db::Session& s,
                             const MigrateOptions& options = {});

// Creates or completes the AI product's tables, without foreign keys. An
// older ontology_properties table first gets its data_type column (text, not
// null, default 'text').
Status MigrateAIProductTables(const ctx::Context& ctx, const db::Session& s);

}  // namespace vantri::model
