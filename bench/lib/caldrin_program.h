// The caldrin program as its start-up builds it (StartCaldrin), with the
// demo warehouse's orders replaced by `rows` generated orders (7
// customers, 3 statuses, 365 days) and its server built: the set-up of the
// benchmarks that measure the program's own services.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/lib/caldrin_start.h"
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
  auto start = StartCaldrin(c, prefix, prefix + "-signing-key-0123456789abcdef");
  ReplaceOrders(c, start.demo, rows, "CASE i % 3 WHEN 0 THEN 'shipped' WHEN 1 THEN 'pending' ELSE 'cancelled' END");
  CaldrinProgram p;
  p.dir = start.dir;
  p.demo = start.demo;
  p.cfg = start.cfg;
  p.db = start.db;
  auto server = caldrin::server::NewServer(p.cfg, logger, p.db);
  Check(server, "server");
  p.server = std::move(*server);
  auto admin = p.db.QueryRow(c, "SELECT id FROM users WHERE username = 'admin'");
  Check(admin, "admin");
  p.admin_id = *db::ToText((*admin)[0]);
  return p;
}

}  // namespace vantri::bench
