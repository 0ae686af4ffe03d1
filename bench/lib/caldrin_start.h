// The caldrin program's real start-up in a fresh temporary folder: its
// platform database and demo warehouse as SQLite files there (no
// PostgreSQL), every table migrated and the demo ontology seeded, for the
// benchmarks that run the program's services.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/lib/check.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/log/log.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/caldrin/server/bootstrap.h"

namespace vantri::bench {

struct CaldrinStart {
  std::string dir;
  std::string demo;  // the warehouse file
  std::shared_ptr<config::Config> cfg;
  log::Logger logger;
  db::Database db;
};

// `prefix` names the folder under /tmp; `key` is the signing key.
inline CaldrinStart StartCaldrin(const ctx::Context& c, const std::string& prefix, const std::string& key) {
  CaldrinStart s;
  s.dir = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(s.dir.data())) std::exit(1);
  s.demo = s.dir + "/demo.db";
  const caldrin::server::EnvFunc env = [&s](std::string_view name) -> std::string {
    if (name == "PLATFORM_DB_PATH") return s.dir + "/platform.db";
    if (name == "CALDRIN_DEMO_DB_PATH") return s.demo;
    if (name == "DB_HOST") return "127.0.0.1";
    if (name == "DB_PORT") return "1";  // no PostgreSQL: the SQLite file
    return "";
  };
  s.cfg = std::make_shared<config::Config>();
  s.cfg->Security.SecretKey = key;
  s.cfg->App.SQLiteDataSourceDirs = {s.dir};
  s.logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error);
  auto db = caldrin::server::Bootstrap(c, *s.cfg, s.logger, env);
  Check(db, "bootstrap");
  s.db = std::move(*db);
  return s;
}

// The warehouse's orders replaced by `rows` generated ones: order i of
// customer i % 7, amount (i * 37) % 1000 + 0.5, the status the SQL
// expression `status` gives for i, one of 365 days of 2025.
inline void ReplaceOrders(const ctx::Context& c, const std::string& demo, int rows, const std::string& status) {
  auto file = db::Database::Open("sqlite://" + demo);
  Check(file, "demo file");
  Check(file->Exec(c, "DELETE FROM orders"), "orders");
  Check(file->Exec(c,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO orders SELECT i, i % 7, (i * 37) % 1000 + 0.5, " + status + ", "
                   "datetime('2025-01-01', '+' || (i % 365) || ' days'), datetime('2025-01-01'), 0, '' FROM n",
                   {rows}),
        "orders");
}

// An hour's HS256 access token of the seeded administrator over `key`.
inline std::string AdminToken(const ctx::Context& c, const CaldrinStart& s, const std::string& key) {
  auto admin = s.db.QueryRow(c, "SELECT id FROM users WHERE username = 'admin'");
  Check(admin, "admin");
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>((text::Now() + std::chrono::hours(1)).time_since_epoch()).count();
  auto token = security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", *db::ToText((*admin)[0])}, {"roles", Json::array({"admin"})}, {"exp", exp}},
      key);
  Check(token, "token");
  return *token;
}

}  // namespace vantri::bench
