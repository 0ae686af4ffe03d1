// The real dorvane program for end-to-end tests: its launch in a temp
// folder, a caller of its API and a reader of its SQLite file.
//
//   auto proc = e2e::NewProcess();
//   ASSERT_TRUE(proc.Start(e2e::Launch()));
//   e2e::Caller api(proc);
//   auto admin = api.Login("admin", e2e::kAdminPassword);
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

namespace vantri::dorvane::e2e {

using vantri::testing::ProgramLaunch;
using vantri::testing::ProgramProcess;

inline constexpr const char* kKey = "dorvane-e2e-signing-key-0123456789";
inline constexpr const char* kAdminPassword = "e2e-admin-password";

inline ProgramProcess NewProcess() {
  return ProgramProcess({.name = "dorvane",
                         .binary = DORVANE_BINARY,
                         .listening_line = "Dorvane server listening",
                         .ready_path = "/health",
                         .lost_port_line = "Server failed"});
}

// `config` is appended to config.yaml ("database:\n  database_url: ...\n").
inline ProgramLaunch Launch(std::map<std::string, std::string> env = {}, std::string config = "") {
  env.emplace("SECURITY_SECRET_KEY", kKey);
  env.emplace("DEFAULT_ADMIN_PASSWORD", kAdminPassword);
  // The file names the keys, so that the environment's values apply.
  return {.env = std::move(env),
          .port_env = "SERVER_PORT",
          .prepare = [config](const std::filesystem::path& work, int) -> Status {
            std::ofstream(work / "config.yaml", std::ios::trunc)
                << "server:\n  port:\nsecurity:\n  secret_key:\n" << config;
            return {};
          },
          .retry_lost_port = true};
}

struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

class Caller {
 public:
  explicit Caller(const ProgramProcess& p) : base_(p.BaseURL()) {}
  Answer Do(const std::string& method, const std::string& path, const Json& body = nullptr,
            http::Headers headers = {}) {
    http::Request req = http::Request::JSON(method, base_ + path, body, std::move(headers));
    auto res = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return {};
    Answer a{res->status, nullptr, res->body};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }
  std::string Login(const std::string& user, const std::string& password) {
    auto a = Do("POST", "/api/v1/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("token", "");
  }

 private:
  std::string base_;
  http::Client client_;
};

inline http::Headers Bearer(const std::string& t) { return {{"Authorization", "Bearer " + t}}; }

// A project made by the administrator and two users of the built-in
// developer role: "dev1" a member of the project, "dev2" of none.
struct DeveloperProject {
  std::string path;  // "/api/v1/projects/<id>"
  std::string member, outsider;  // their tokens
};
inline DeveloperProject NewDeveloperProject(Caller& api, const std::string& admin, const std::string& name) {
  DeveloperProject out;
  auto made = api.Do("POST", "/api/v1/projects", {{"name", name}}, Bearer(admin));
  EXPECT_EQ(made.status, 201) << made.body;
  out.path = "/api/v1/projects/" + std::to_string(made.json["data"].value("id", uint64_t{0}));
  uint64_t developer = 0;
  const auto roles = api.Do("GET", "/api/v1/roles", nullptr, Bearer(admin));
  for (const auto& r : roles.json["data"])
    if (r["role_name"] == "developer") developer = r["id"];
  EXPECT_NE(developer, 0u);
  for (const std::string user : {"dev1", "dev2"}) {
    auto u = api.Do("POST", "/api/v1/users", {{"username", user}, {"password", user + "-password"}}, Bearer(admin));
    EXPECT_EQ(u.status, 201) << u.body;
    const std::string id = u.json["data"].value("id", "");
    EXPECT_EQ(api.Do("POST", "/api/v1/users/" + id + "/roles", {{"role_id", developer}}, Bearer(admin)).status, 200);
    if (user == "dev1") {
      EXPECT_EQ(api.Do("POST", out.path + "/members", {{"user_id", id}, {"role_id", developer}}, Bearer(admin)).status,
                201);
    }
    (user == "dev1" ? out.member : out.outsider) = api.Login(user, user + "-password");
  }
  return out;
}

// What a shell command writes to its output and error.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The rows `sql` selects from the program's SQLite file, as sqlite3 prints
// them (one line per row, fields split by "|").
inline std::string SQLite(const ProgramProcess& proc, const std::string& sql) {
  const auto file = proc.WorkDir() / "data" / "dorvane_platform.db";
  return Shell("sqlite3 -cmd '.timeout 10000' '" + file.string() + "' \"" + sql + "\"");
}

// The program on SQLite, or on a fresh PostgreSQL database for the
// Postgres parameter (skipped where no server runs, outside CI).
class DatabaseE2E : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == db::Dialect::SQLite) return;
    auto pg = vantri::testing::PostgresDB();
    if (!pg && Is(pg.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI())
      GTEST_SKIP() << ErrorText(pg.error());
    ASSERT_TRUE(pg) << ErrorText(pg.error());
    pg_.emplace(std::move(*pg));
  }
  ProgramLaunch LaunchOnDB(std::map<std::string, std::string> env = {}) const {
    if (!pg_) return Launch(std::move(env));
    return Launch(std::move(env), "database:\n  database_url: \"" + pg_->url() + "\"\n");
  }
  // The PostgreSQL database, none on SQLite.
  const std::optional<vantri::testing::TestDB>& pg() const { return pg_; }

 private:
  std::optional<vantri::testing::TestDB> pg_;
};

// A repository folder in temp and, for PostgreSQL, a fresh database that
// the program is launched on.
class RepoFolderE2E : public DatabaseE2E {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorvane-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    repo_ = tmpl;
    DatabaseE2E::SetUp();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(repo_, ec);
  }
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((repo_ / rel).parent_path());
    std::ofstream(repo_ / rel, std::ios::trunc) << content;
  }

  std::filesystem::path repo_;
};

}  // namespace vantri::dorvane::e2e
