// A fixture for tests of the real ostrel program on SQLite (the file in its
// folder) and on PostgreSQL (a database of its own, VANTRI_TEST_PG_DSN), by
// the parameter "sqlite" or "postgres". The program's log is printed when a
// test failed.
//
//   class MyE2E : public OstrelOnDatabaseE2E {
//     void SetUp() override {
//       OstrelOnDatabaseE2E::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       StartAndLogIn(kPassword);
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_api.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/testdb.h"

namespace vantri::ostrel::e2e {

class OstrelOnDatabaseE2E : public ::testing::TestWithParam<std::string> {
 protected:
  // For "postgres", takes a database of its own: skipped without one, failed
  // in CI.
  void SetUp() override {
    if (GetParam() != "postgres") return;
    auto pg = vantri::testing::PostgresDB();
    if (!pg) {
      if (vantri::testing::InCI()) {
        FAIL() << ErrorText(pg.error());
      }
      GTEST_SKIP() << ErrorText(pg.error());
    }
    own_db.emplace(std::move(*pg));
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    if (api) {
      EXPECT_EQ(proc.Terminate(), 0);
    }
  }

  // Starts the program (again) on the test's database, the administrator's
  // password this one.
  void Start(const std::string& admin_password) {
    LaunchOptions launch{.env = {{"DEFAULT_ADMIN_PASSWORD", admin_password}}};
    if (own_db) {
      launch.env["OSTREL_ENABLE_PG"] = "1";
      launch.extra_config = "database:\n  database_url: \"" + own_db->url() + "\"\n";
    }
    auto started = proc.Start(launch);
    ASSERT_TRUE(started) << started.error()->Error();
    api.emplace(proc.BaseURL());
  }
  // Start, then the administrator's token in `token`.
  void StartAndLogIn(const std::string& admin_password) {
    ASSERT_NO_FATAL_FAILURE(Start(admin_password));
    auto r = api->Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", admin_password}});
    ASSERT_EQ(r.status, 200) << r.text;
    token = r.body["token"].get<std::string>();
  }

  std::optional<vantri::testing::TestDB> own_db;
  OstrelProcess proc;
  std::optional<Api> api;
  std::string token;
};

}  // namespace vantri::ostrel::e2e
