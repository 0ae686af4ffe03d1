// The real brennic program in a temp folder, and the calls the end-to-end
// tests make of it.
//
//   Brennic p;
//   ASSERT_TRUE(p.Run());
//   const std::string token = p.Login("admin", kAdminPassword)["token"];
//   auto r = p.Call("GET", "/api/v1/graph/nodes", "", token);   // r.status, r.body
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

#ifndef BRENNIC_BINARY
#error "BRENNIC_BINARY must name the brennic program"
#endif

namespace vantri::brennic::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kKey = "e2e-brennic-signing-key-0123456789";
inline constexpr const char* kAdminPassword = "e2e-Admin-pass-4412";

struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

class Brennic : public vantri::testing::ProgramProcess {
 public:
  Brennic()
      : ProgramProcess({.name = "brennic",
                        .binary = BRENNIC_BINARY,
                        .listening_line = "Brennic server listening",
                        .ready_path = "/health",
                        .lost_port_line = "Server failed"}) {}

  // Appended to config.yaml on every start (a database section).
  std::string extra_config{};
  // Environment of every start besides the administrator's password.
  std::map<std::string, std::string> extra_env{};

  // config.yaml with the port and `secret`; `args` after the program name.
  Status Run(std::vector<std::string> args = {"run"}, std::string secret = kKey,
             std::chrono::milliseconds ready = 60s) {
    auto env = extra_env;
    env["DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
    return Start({.args = std::move(args),
                  .env = std::move(env),
                  .prepare = [secret, extra = extra_config](const fs::path& work, int port) -> Status {
                    std::ofstream(work / "config.yaml", std::ios::trunc)
                        << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << secret << "\"\n"
                        << extra;
                    return {};
                  },
                  .retry_lost_port = true,
                  .ready_limit = ready});
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") const {
    http::Request req{.method = method, .url = BaseURL() + path};
    if (!body.empty()) {
      req.body = body;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = http::Client().Do(ctx::Background(), req);
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Reply r{res->status, nullptr, res->body};
    if (auto j = res->JSON()) r.body = *j;
    return r;
  }

  Json Login(const std::string& user, const std::string& password) const {
    auto r = Call("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
};

// Sets the program to run on `database`: "sqlite" (the default, under
// data/) or "postgres", the tests' server (VANTRI_TEST_PG_DSN, printed by
// testing/servers start). The reason to skip when that server is not given.
// A database of its own for each test (held by `own`): programs of other
// tests on the server run their start-up recovery on their own databases,
// never on this one.
inline std::optional<std::string> useDatabase(Brennic& p, const std::string& database,
                                              std::optional<vantri::testing::TestDB>& own) {
  if (database != "postgres") return std::nullopt;
  auto db = vantri::testing::PostgresDB();
  if (!db) return ErrorText(db.error());
  own = std::move(*db);
  p.extra_config = "database:\n  database_url: \"" + own->url() + "\"\n";
  return std::nullopt;
}

// Whether the program's log says it runs on PostgreSQL.
inline bool onPostgres(const Brennic& p) {
  return p.Log().find("Brennic platform database connected") != std::string::npos;
}

// The first column of the first row of `sql` on the file, opened read-only.
inline std::string sqliteScalar(const fs::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out = "<open failed>";
  if (sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    out = "<query failed>";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// One answer of the sqlite3 shell over the program's database (the trailing
// line ends cut).
inline std::string sqlite3Shell(const Brennic& p, const std::string& sql) {
  std::string out;
  EXPECT_EQ(vantri::testing::RunShell("sqlite3 -readonly '" + (p.WorkDir() / "data" / "brennic_platform.db").string() +
                                          "' \"" + sql + "\"",
                                      &out),
            0)
      << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vantri::brennic::e2e
