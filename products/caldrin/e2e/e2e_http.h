// The HTTP calls caldrin's end-to-end tests make to the running program.
//
//   auto a = e2e::Call(client, proc.BaseURL(), "GET", "/fusion/projects", nullptr, admin);
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/program_process.h"

namespace vantri::caldrin::e2e {

struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

// METHOD base + "/api/v1" + path with an optional JSON body and
// Authorization value.
inline Answer Call(http::Client& client, const std::string& base, const std::string& method,
                   const std::string& path, const Json& body = nullptr, const std::string& auth = "") {
  http::Request req;
  req.method = method;
  req.url = base + "/api/v1" + path;
  if (!body.is_null()) {
    req.body = json::Write(body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!auth.empty()) req.headers.push_back({"Authorization", auth});
  auto res = client.Do(ctx::Background(), req);
  EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
  if (!res) return {};
  Answer a{res->status, nullptr, res->body};
  if (auto j = res->JSON()) a.json = *j;
  return a;
}

// The caldrin program as its tests start it; CALDRIN_BINARY is the test
// target's path of the executable.
inline testing::ProgramInfo CaldrinProgram(std::string name = "caldrin") {
  return {.name = std::move(name),
          .binary = CALDRIN_BINARY,
          .listening_line = "Caldrin server listening",
          .lost_port_line = "Server failed"};
}

// The program on its SQLite files (no PostgreSQL answers at port 1), its
// port and signing key in config.yaml.
inline testing::ProgramLaunch SQLiteLaunch(const std::string& key) {
  return {.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
          .prepare = [key](const std::filesystem::path& work, int port) -> Status {
            std::ofstream(work / "config.yaml", std::ios::trunc)
                << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << key << "\"\n";
            return {};
          },
          .retry_lost_port = true};
}

// "Bearer <token>" of a password sign-in, empty when it fails.
inline std::string SignIn(http::Client& client, const std::string& base, const std::string& user,
                          const std::string& password) {
  auto a = Call(client, base, "POST", "/auth/login", Json{{"username", user}, {"password", password}});
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? "Bearer " + a.json["data"]["token"].get<std::string>() : std::string();
}

// What the sqlite3 program prints for a statement on a file of the running
// program, lines joined by ","; read-only unless `write`. The program writes
// the files meanwhile: its locks are waited out.
inline std::string Sqlite3Lines(const std::filesystem::path& file, const std::string& sql, bool write = false) {
  const std::string cmd = std::string("sqlite3 ") + (write ? "" : "-readonly ") + "-cmd '.timeout 10000' '" +
                          file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  for (auto& ch : out)
    if (ch == '\n') ch = ',';
  return out;
}

}  // namespace vantri::caldrin::e2e
