// A fixture for caldrin's end-to-end tests: the program on its SQLite files
// with the test's signing key, the administrator signed in.
//
//   class MyE2E : public CaldrinSQLiteE2E {
//    protected:
//     MyE2E() : CaldrinSQLiteE2E(kKey) {}
//   };
//   TEST_F(MyE2E, X) { EXPECT_EQ(Call("GET", "/me").status, 200); }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {

class CaldrinSQLiteE2E : public ::testing::Test {
 protected:
  explicit CaldrinSQLiteE2E(std::string key) : key_(std::move(key)) {}

  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(key_));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
  }
  // The tail of the program's log when the test failed.
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  // A call as the administrator.
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return e2e::Call(client, proc.BaseURL(), method, path, body, admin);
  }

  http::Client client{
      http::ClientOptions{.timeout = std::chrono::seconds(60), .connect_timeout = std::chrono::seconds(5)}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;  // "Bearer <token>"

 private:
  std::string key_;
};

}  // namespace vantri::caldrin::e2e
