// Test fixture of the project-scoped handlers: a router served on
// 127.0.0.1 whose requests carry the principal that the X-Test-User header
// names (user id "u1", user name "name-u1"; "super" is a super principal;
// no header, no principal).
//
//   PrincipalServer srv([&](http::RouterGroup& g) { g.GET("/x/:id", handler); });
//   auto a = srv.Call("GET", "/x/7", "", "u1");
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/access/records.h"

namespace vantri::dorvane::scope::testing {

class PrincipalServer {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
  };

  explicit PrincipalServer(const std::function<void(http::RouterGroup&)>& routes) {
    router_.Use([](http::Context& c) {
      const std::string user = c.Header("X-Test-User");
      if (user.empty()) return c.Next();
      auto p = std::make_shared<access::Principal>();
      p->UserID = user;
      p->Username = "name-" + user;
      p->IsSuper = user == "super";
      c.Set(std::string(ctx::kUserID), p->UserID);
      c.Set(std::string(ctx::kUsername), p->Username);
      c.Set(std::string(access::kPrincipalKey), std::shared_ptr<const access::Principal>(p));
      c.Next();
    });
    routes(router_.Group("/api/v1"));
    server_ = std::make_unique<http::Server>(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    started_ = server_->Start();
  }

  // Whether the listener started.
  const Status& Started() const { return started_; }

  // method path (under "/api/v1" unless it begins with "/"), JSON body
  // (none when empty), the caller's X-Test-User (none when empty), more
  // headers.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& user = "super", http::Headers headers = {}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1" + path;
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    if (!user.empty()) req.headers.push_back({"X-Test-User", user});
    auto res = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, res->body, nullptr};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  Status started_;
  http::Client client_;
};

// Two projects for the access checks: "u1" is a member of `mine`, nobody
// of `theirs`; the project and membership tables are made first.
struct TwoProjects {
  uint64_t mine = 0, theirs = 0;
};
inline Result<TwoProjects> MakeTwoProjects(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<access::Project>(c, db));
  VT_CHECK(db::Migrate<access::ProjectMember>(c, db));
  TwoProjects out;
  for (uint64_t* id : {&out.mine, &out.theirs}) {
    access::Project p{.Name = id == &out.mine ? "mine" : "theirs"};
    VT_CHECK(db::Insert(c, db, p));
    *id = p.ID;
  }
  access::ProjectMember m{.ProjectID = out.mine, .UserID = "u1", .RoleID = 1};
  VT_CHECK(db::Insert(c, db, m));
  return out;
}

}  // namespace vantri::dorvane::scope::testing
