// Fixture of the environment tests: the project table and the three
// environment tables on a fresh database of each dialect, the repositories
// and both services over a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/access/records.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/envmgr/service.h"
#include "testing/testdb.h"

namespace vantri::dorvane::envmgr::testing {

// An error without a code gives "" here, its whole text from Detail and 0 from HTTPStatus, so a
// test can tell a database error from a refusal.
inline std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}
inline std::string Detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : ErrorText(e);
}
inline int HTTPStatus(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Status : 0;
}

// The repositories and both services work on the same db, so a row written through one is seen
// through the others.
class EnvDBTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<access::Project>(ctx, db));
    ASSERT_TRUE(AutoMigrate(ctx, db));
    envRepo = NewEnvironmentRepository(db);
    agentRepo = NewAgentRepository(db);
    taskRepo = NewAgentTaskRepository(db);
    envs = NewEnvironmentService(db, envRepo, agentRepo, taskRepo);
    agents = NewAgentManager(db, envRepo, agentRepo, taskRepo);
    // The lambda reads the member at each call, so a test moves the time of both services by
    // assigning `now`.
    envs->SetClock([this] { return now; });
    agents->SetClock([this] { return now; });
  }

  uint64_t AddProject(const std::string& name) {
    access::Project p;
    p.Name = name;
    // The id returned below is the one Insert fills in on p.
    EXPECT_TRUE(db::Insert(ctx, db, p));
    return p.ID;
  }

  // A failed create is recorded with its text and an empty Environment comes back, since ASSERT
  // macros can't be used in a function that returns a value.
  Environment AddEnv(uint64_t project_id, const std::string& name) {
    CreateEnvironmentRequest req{.ProjectID = project_id, .Name = name};
    auto e = envs->Create(ctx, &req);
    EXPECT_TRUE(e) << (e ? "" : ErrorText(e.error()));
    return e ? *e : Environment{};
  }

  // An agent of the environment with the given status and token "tok-<name>".
  Agent AddAgent(uint64_t env_id, const std::string& name, const std::string& status = kAgentPending) {
    auto a = agents->CreateAgentWithToken(ctx, env_id, name, "tok-" + name);
    EXPECT_TRUE(a) << (a ? "" : ErrorText(a.error()));
    if (!a) return {};
    // Creation takes no status, so any other is written afterwards and copied into the returned
    // agent, which would otherwise still show the old one.
    if (status != kAgentPending) {
      EXPECT_TRUE(agentRepo->UpdateStatus(ctx, a->ID, status));
      a->Status = status;
    }
    return *a;
  }

  // The outer layer tells a failed read, the inner one a missing row; both are tested before the
  // double dereference.
  Environment Reread(uint64_t id) {
    auto e = envRepo->GetByID(ctx, id);
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : Environment{};
  }
  Agent RereadAgent(uint64_t id) {
    auto a = agentRepo->GetByID(ctx, id);
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : Agent{};
  }

  // A fixed starting instant in whole microseconds, so tests can write out expected times without
  // the wall clock.
  Time now = std::chrono::time_point_cast<std::chrono::microseconds>(*text::ParseRFC3339("2024-05-01T10:00:00Z"));
  std::shared_ptr<EnvironmentRepository> envRepo;
  std::shared_ptr<AgentRepository> agentRepo;
  std::shared_ptr<AgentTaskRepository> taskRepo;
  std::shared_ptr<EnvironmentService> envs;
  std::shared_ptr<AgentManager> agents;
};

}  // namespace vantri::dorvane::envmgr::testing
