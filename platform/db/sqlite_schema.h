// SQLite schema statements whose text holds statements of their own (a
// trigger's body), which Session::Exec refuses as more than one: run as
// written, in one transaction, on a connection of their own to the
// database's file, opened as every other SQLite connection is (a database
// in memory has none: an error).
//
//   VT_CHECK(db::ExecSQLiteSchema(ctx, db, {"CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN ...; END"}));
#pragma once

#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::db {

Status ExecSQLiteSchema(const ctx::Context& c, const Database& db, const std::vector<std::string>& statements,
                        int busy_timeout_ms = 5000);

}  // namespace vantri::db
