// The brennic server's platform database in a fresh temporary folder: a
// SQLite file in WAL mode, every table migrated and the administrator
// made, with a configuration whose graph file, backups and second database
// lie in that folder, for the benchmarks that run the server in process.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/lib/check.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/log/log.h"
#include "products/brennic/server/bootstrap.h"

namespace vantri::bench {

struct BrennicStart {
  std::filesystem::path dir;
  db::Database db;
  std::shared_ptr<config::Config> cfg;
};

// `prefix` names the folder under /tmp; `key` is the signing key.
inline BrennicStart StartBrennic(const ctx::Context& c, const log::Logger& logger, const std::string& prefix,
                                 const std::string& key) {
  std::string dir = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  ::setenv("DEFAULT_ADMIN_PASSWORD", "bench-Admin-pass-1", 1);
  BrennicStart s;
  s.dir = dir;
  auto db = db::Database::Open("sqlite://" + (s.dir / "platform.db").string() +
                               "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  Check(db, "database");
  Check(brennic::server::AutoMigrate(c, *db), "migrate");
  Check(brennic::server::ensureDefaultAdmin(c, *db, logger), "administrator");
  s.db = std::move(*db);
  s.cfg = std::make_shared<config::Config>();
  s.cfg->Security.SecretKey = key;
  s.cfg->Security.AccessTokenExpireMinutes = 60;
  s.cfg->Brennic.Graph.Path = (s.dir / "graph.json").string();
  s.cfg->App.BackupDir = (s.dir / "backup").string();
  s.cfg->App.BrennicPlatformDBPath = (s.dir / "none.db").string();
  return s;
}

}  // namespace vantri::bench
