// The caldrin program as its start-up builds it, over SQLite files in a
// fresh temporary folder (no PostgreSQL), with the demo warehouse's orders
// replaced by `rows` generated orders (7 customers, 3 statuses, 365 days):
// the set-up of the benchmarks that measure the program's own services.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/lib/check.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/log/log.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/server.h"

namespace vantri::bench {

struct CaldrinProgram {
  std::string dir;
  std::string demo;  // the warehouse file
  std::shared_ptr<config::Config> cfg;
  db::Database db;
  std::unique_ptr<caldrin::server::Server> server;
  std::string admin_id;

  // Stops the server and removes the folder; false when removing failed.
  bool Close() {
    server->Stop();
    server.reset();
    const std::string rm = "rm -rf '" + dir + "'";
    return std::system(rm.c_str()) == 0;
  }
};

inline CaldrinProgram OpenCaldrinProgram(const ctx::Context& c, const std::string& prefix, int rows,
                                         const log::Logger& logger) {
  CaldrinProgram p;
  p.dir = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(p.dir.data())) std::exit(1);
  p.demo = p.dir + "/demo.db";
  const caldrin::server::EnvFunc env = [&](std::string_view name) -> std::string {
    if (name == "PLATFORM_DB_PATH") return p.dir + "/platform.db";
    if (name == "CALDRIN_DEMO_DB_PATH") return p.demo;
    if (name == "DB_HOST") return "127.0.0.1";
    if (name == "DB_PORT") return "1";  // no PostgreSQL: the SQLite file
    return "";
  };
  p.cfg = std::make_shared<config::Config>();
  p.cfg->Security.SecretKey = prefix + "-signing-key-0123456789abcdef";
  p.cfg->App.SQLiteDataSourceDirs = {p.dir};
  auto db = caldrin::server::Bootstrap(c, *p.cfg, logger, env);
  Check(db, "bootstrap");
  p.db = *db;
  {
    auto file = db::Database::Open("sqlite://" + p.demo);
    Check(file, "demo file");
    Check(file->Exec(c, "DELETE FROM orders"), "orders");
    Check(file->Exec(c,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                     "INSERT INTO orders SELECT i, i % 7, (i * 37) % 1000 + 0.5, "
                     "CASE i % 3 WHEN 0 THEN 'shipped' WHEN 1 THEN 'pending' ELSE 'cancelled' END, "
                     "datetime('2025-01-01', '+' || (i % 365) || ' days'), datetime('2025-01-01'), 0, '' FROM n",
                     {rows}),
          "orders");
  }
  auto server = caldrin::server::NewServer(p.cfg, logger, p.db);
  Check(server, "server");
  p.server = std::move(*server);
  auto admin = p.db.QueryRow(c, "SELECT id FROM users WHERE username = 'admin'");
  Check(admin, "admin");
  p.admin_id = *db::ToText((*admin)[0]);
  return p;
}

}  // namespace vantri::bench
