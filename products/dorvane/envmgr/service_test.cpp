/*
 * Runs the environment service and the agent manager against a database, with each fixture-based
 * suite instantiated for the dialects at the end. A test seeds rows through the fixture's Add
 * helpers, acts through envs or agents, then reads the rows back, so the stored state is checked
 * as well as the answer. The services take their time from the fixture's now, which makes
 * timestamps exact and lets a test move the clock. Refusals are compared by code and, in most
 * places, by their full text, so rewording a message breaks these tests.
 */
#include "products/dorvane/envmgr/service.h"

#include <gtest/gtest.h>

#include "products/dorvane/envmgr/envmgr_testing.h"
#include "testing/must.h"

namespace vantri::dorvane::envmgr {
namespace {

using testing::Code;
using testing::Detail;
using testing::HTTPStatus;

class EnvironmentServiceTest : public testing::EnvDBTest {};

// The name is trimmed before it is stored and compared, and an omitted Type becomes "kubernetes".
TEST_P(EnvironmentServiceTest, CreateChecksInOrderAndStoresTheTrimmedName) {
  const uint64_t p = AddProject("p"), q = AddProject("q");
  CreateEnvironmentRequest first{.ProjectID = p, .Name = "  prod \t", .Region = "eu"};
  auto made = envs->Create(ctx, &first);
  ASSERT_TRUE(made) << ErrorText(made.error());
  EXPECT_EQ(made->Name, "prod");
  EXPECT_EQ(made->Type, "kubernetes");
  EXPECT_EQ(made->Status, "registering");
  EXPECT_EQ(Reread(made->ID).Name, "prod");
  // The same name in a second project is accepted, because names need to be unique only within one
  // project.
  CreateEnvironmentRequest elsewhere{.ProjectID = q, .Name = "prod"};
  EXPECT_TRUE(envs->Create(ctx, &elsewhere));

  struct Case {
    CreateEnvironmentRequest req;
    std::string code;
    int status;
    std::string detail;
  };
  // The rows pin the order of the checks by carrying a second fault that a later check would
  // report. The first has a blank name and an unknown project, and the name wins; the second has
  // an unknown project and a bad type, and the project wins. "Kubernetes" shows that types are
  // case-sensitive, and " prod" that the conflict is found on the trimmed name even when the type
  // differs.
  const std::vector<Case> cases = {
      {{.ProjectID = 999, .Name = " "}, "INVALID_REQUEST", 400, "环境名称不能为空"},
      {{.ProjectID = 999, .Name = "x", .Type = "nope"}, "NOT_FOUND", 404, "项目 999 不存在"},
      {{.ProjectID = p, .Name = "x", .Type = "Kubernetes"}, "INVALID_REQUEST", 400, "非法环境类型 \"Kubernetes\""},
      {{.ProjectID = p, .Name = " prod", .Type = "edge"}, "ENVIRONMENT_CONFLICT", 409,
       "项目 " + std::to_string(p) + " 下环境 \"prod\" 已存在"},
  };
  for (const auto& c : cases) {
    auto got = envs->Create(ctx, &c.req);
    ASSERT_FALSE(got) << c.detail;
    EXPECT_EQ(Code(got.error()), c.code);
    EXPECT_EQ(HTTPStatus(got.error()), c.status);
    EXPECT_EQ(Detail(got.error()), c.detail);
  }
  EXPECT_EQ(Code(::vantri::testing::MustFail(envs->Create(ctx, nullptr))), "INVALID_REQUEST");
  auto all = envs->List(ctx, 0);
  ASSERT_TRUE(all);
  // Just the two accepted environments exist, so no refused request left a row behind.
  EXPECT_EQ(all->size(), 2u);
}

// The rows run in order against one environment, so each starts from the status the previous one
// left. The starting "offline" is written through the repository, which spares the test a walk
// through permitted transitions.
TEST_P(EnvironmentServiceTest, UpdateFollowsTheTransitionTableAndWritesOnlyAfterEveryCheck) {
  const uint64_t p = AddProject("p");
  Environment e = AddEnv(p, "e");
  ASSERT_TRUE(envRepo->UpdateStatus(ctx, e.ID, kEnvOffline));
  struct Case {
    UpdateEnvironmentRequest req;
    std::string code;  // "" when accepted
    std::string status_after;
  };
  // "Edge" is refused for its case, and the otherwise permitted move to "registering" in the same
  // request must not be saved. Going from "offline" to "offline" is accepted as no change, and an
  // empty Status counts as not given, so the last row stays at "registering".
  const std::vector<Case> cases = {
      {{.DisplayName = "D", .Type = "Edge", .Status = "registering"}, "INVALID_REQUEST", "offline"},
      {{.DisplayName = "D", .Status = "degraded"}, "INVALID_STATE_TRANSITION", "offline"},
      {{.Status = "offline"}, "", "offline"},
      {{.DisplayName = "Prod", .Type = "edge", .Status = "registering"}, "", "registering"},
      {{.Status = ""}, "", "registering"},
  };
  for (const auto& c : cases) {
    auto got = envs->Update(ctx, e.ID, &c.req);
    EXPECT_EQ(got ? "" : Code(got.error()), c.code) << (c.req.Status ? *c.req.Status : "");
    EXPECT_EQ(Reread(e.ID).Status, c.status_after);
  }
  const Environment after = Reread(e.ID);
  EXPECT_EQ(after.DisplayName, "Prod");
  EXPECT_EQ(after.Type, "edge");

  // The table left the environment at "registering", so it is put back to "offline" to get the
  // exact text and the 409 of a forbidden move.
  ASSERT_TRUE(envRepo->UpdateStatus(ctx, e.ID, kEnvOffline));
  UpdateEnvironmentRequest bad{.Status = "degraded"};
  auto refused = envs->Update(ctx, e.ID, &bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(HTTPStatus(refused.error()), 409);
  EXPECT_EQ(Detail(refused.error()), "非法状态转移 offline → degraded");
  // Even a request that changes nothing fails when the environment does not exist.
  UpdateEnvironmentRequest missing{};
  EXPECT_EQ(Detail(::vantri::testing::MustFail(envs->Update(ctx, 777, &missing))), "environment 777 not found");
}

// Six tasks are queued and two must go: the restart of agent a, which belongs to the doomed
// environment, and the agent-less task whose payload holds the doomed id as a number.
TEST_P(EnvironmentServiceTest, DeleteRemovesAgentsTheirTasksAndTheTasksNamingIt) {
  const uint64_t p = AddProject("p");
  Environment doomed = AddEnv(p, "doomed"), kept = AddEnv(p, "kept");
  Agent a = AddAgent(doomed.ID, "a", kAgentActive);
  Agent b = AddAgent(kept.ID, "b");
  ASSERT_TRUE(agents->RestartAgent(ctx, a.ID));
  ASSERT_TRUE(agents->RestartAgent(ctx, b.ID));
  ASSERT_TRUE(envs->TestConnection(ctx, kept.ID));  // agent 0, names "kept"
  // These three agent-less tasks mark the limits of the payload match: a numeric id is matched,
  // while the same id as text and a payload without the key are not.
  ASSERT_TRUE(QueueAgentTask(ctx, *taskRepo, 0, "health_check", Json{{"environment_id", doomed.ID}}));
  ASSERT_TRUE(QueueAgentTask(ctx, *taskRepo, 0, "restart", Json{{"environment_id", std::to_string(doomed.ID)}}));
  ASSERT_TRUE(QueueAgentTask(ctx, *taskRepo, 0, "restart", Json::object()));

  ASSERT_TRUE(envs->Delete(ctx, doomed.ID));
  // The star unwraps the Result and the check is on the optional inside, so a deleted row reads as
  // a successful lookup that found nothing.
  EXPECT_FALSE(*envRepo->GetByID(ctx, doomed.ID));
  EXPECT_FALSE(*agentRepo->GetByID(ctx, a.ID));
  EXPECT_TRUE(*agentRepo->GetByID(ctx, b.ID));
  auto left = taskRepo->List(ctx, 0, 0);
  ASSERT_TRUE(left);
  // b's restart, kept's test, the text id and the empty payload.
  ASSERT_EQ(left->size(), 4u);
  for (const auto& t : *left) EXPECT_NE(t.AgentID, a.ID);
  EXPECT_EQ(Detail(::vantri::testing::MustFail(envs->Delete(ctx, doomed.ID))), "environment " + std::to_string(doomed.ID) + " not found");
}

// The agent "waiting" was added first but is not active, so it is passed over, and "live" wins
// over "later", which is active too but was added after it. With no active agent the task is still
// queued, under agent 0.
TEST_P(EnvironmentServiceTest, TestConnectionQueuesForTheFirstActiveAgent) {
  const uint64_t p = AddProject("p");
  Environment e = AddEnv(p, "e");
  AddAgent(e.ID, "waiting");
  auto none = envs->TestConnection(ctx, e.ID);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->AgentID, 0u);
  Agent live = AddAgent(e.ID, "live", kAgentActive);
  AddAgent(e.ID, "later", kAgentActive);
  auto task = envs->TestConnection(ctx, e.ID);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->AgentID, live.ID);
  EXPECT_EQ(task->TaskType, "health_check");
  EXPECT_EQ(task->Priority, 5);
  EXPECT_EQ(task->Status, "pending");
  EXPECT_EQ(Json::parse(task->Payload.Raw()), (Json{{"environment_id", e.ID},
                                          {"environment_name", "e"},
                                          {"probe", "connectivity"},
                                          {"requested_at", "2024-05-01T10:00:00Z"}}));
}

// Project p holds one environment left at its defaults and one moved to "edge" and "online", which
// gives one of each kind. Id 0 adds the environment of q for a total of 3, and an unknown project
// yields zero with empty maps, not an error.
TEST_P(EnvironmentServiceTest, SummaryCountsByTypeAndStatus) {
  const uint64_t p = AddProject("p"), q = AddProject("q");
  AddEnv(p, "a");
  Environment b = AddEnv(p, "b");
  UpdateEnvironmentRequest edge{.Type = "edge", .Status = "online"};
  ASSERT_TRUE(envs->Update(ctx, b.ID, &edge));
  AddEnv(q, "c");
  auto s = envs->Summary(ctx, p);
  ASSERT_TRUE(s);
  EXPECT_EQ(ToJson(*s), Json::parse(R"({"total":2,"by_type":{"edge":1,"kubernetes":1},
                                        "by_status":{"online":1,"registering":1}})"));
  auto all = envs->Summary(ctx, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 3);
  auto empty = envs->Summary(ctx, 12345);
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToJson(*empty), Json::parse(R"({"total":0,"by_type":{},"by_status":{}})"));
}

class AgentManagerTest : public testing::EnvDBTest {};

// The name is trimmed but the token is hashed with its spaces, so an agent must later present
// exactly the same bytes.
TEST_P(AgentManagerTest, CreateKeepsOnlyTheHashOfTheTokenAsPassed) {
  const uint64_t p = AddProject("p");
  Environment e1 = AddEnv(p, "e1"), e2 = AddEnv(p, "e2");
  auto a = agents->CreateAgentWithToken(ctx, e1.ID, " edge ", " tok ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "edge");
  EXPECT_EQ(a->Status, "pending");
  EXPECT_EQ(RereadAgent(a->ID).TokenHash, HashToken(" tok "));
  struct Case {
    uint64_t env;
    std::string name, token, code, detail;
  };
  // A token of spaces alone is refused although spaces around a token are kept. The last row asks
  // for "edge" in e2 while the existing one is in e1, so agent names are unique across
  // environments, which registration by name relies on.
  const std::vector<Case> cases = {
      {e2.ID, "  ", "t", "INVALID_REQUEST", "Agent 名称不能为空"},
      {e2.ID, "x", " ", "INVALID_REQUEST", "Agent Token 不能为空"},
      {999, "x", "t", "NOT_FOUND", "environment 999 not found"},
      {e2.ID, "edge", "t", "ENVIRONMENT_CONFLICT", "Agent \"edge\" 已存在"},
  };
  for (const auto& c : cases) {
    auto got = agents->CreateAgentWithToken(ctx, c.env, c.name, c.token);
    ASSERT_FALSE(got) << c.detail;
    EXPECT_EQ(Code(got.error()), c.code);
    EXPECT_EQ(Detail(got.error()), c.detail);
  }
}

// A revoked agent is told so whatever token it presents, and the trailing space in "tok-edge "
// shows that registration does not trim the token before checking it.
TEST_P(AgentManagerTest, RegisterChecksRevocationBeforeTheToken) {
  const uint64_t p = AddProject("p");
  Environment e = AddEnv(p, "e");
  Agent a = AddAgent(e.ID, "edge");
  Agent gone = AddAgent(e.ID, "gone", kAgentRevoked);
  struct Case {
    std::string name, token, code, detail;
  };
  const std::vector<Case> cases = {
      {"nobody", "x", "NOT_FOUND", "agent \"nobody\" not found"},
      {"gone", "tok-gone", "AGENT_TOKEN_INVALID", "agent \"gone\" 已被吊销"},
      {"edge", "tok-edge ", "AGENT_TOKEN_INVALID", "Agent Token 校验失败"},
  };
  for (const auto& c : cases) {
    auto r = agents->RegisterAgent(ctx, c.name, c.token, "10.0.0.9");
    ASSERT_FALSE(r.status) << c.detail;
    EXPECT_EQ(Code(r.status.error()), c.code);
    EXPECT_EQ(Detail(r.status.error()), c.detail);
  }
  // The refused attempt must not have brought the revoked agent back.
  EXPECT_EQ(RereadAgent(gone.ID).Status, kAgentRevoked);
  auto r = agents->RegisterAgent(ctx, "edge", "tok-edge", "10.0.0.9");
  ASSERT_TRUE(r.status) << ErrorText(r.status.error());
  ASSERT_TRUE(r.agent);
  const Agent stored = RereadAgent(a.ID);
  EXPECT_EQ(stored.Status, kAgentActive);
  EXPECT_EQ(stored.LastIP, "10.0.0.9");
  EXPECT_EQ(stored.ConnectedAt, now);
  // Registering the agent also writes to its environment, which goes online and takes the same
  // instant as its heartbeat.
  EXPECT_EQ(Reread(e.ID).Status, kEnvOnline);
  EXPECT_EQ(Reread(e.ID).LastHeartbeatAt, now);
}

// Revoking ends registration but not queueing: restart and upgrade tasks are still accepted for a
// revoked agent.
TEST_P(AgentManagerTest, RevokeIsFinalAndTasksStillQueue) {
  const uint64_t p = AddProject("p");
  Agent a = AddAgent(AddEnv(p, "e").ID, "edge", kAgentActive);
  auto first = agents->RevokeAgent(ctx, a.ID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, kAgentRevoked);
  EXPECT_FALSE(RereadAgent(a.ID).ConnectedAt);
  EXPECT_EQ(RereadAgent(a.ID).DisconnectedAt, now);
  // The stored time is kept before the clock moves on a minute, so a second revoke that wrote to
  // the row would show up as a changed UpdatedAt or DisconnectedAt.
  const Time updated = RereadAgent(a.ID).UpdatedAt;
  now += std::chrono::minutes(1);
  auto second = agents->RevokeAgent(ctx, a.ID);
  ASSERT_TRUE(second);
  EXPECT_EQ(RereadAgent(a.ID).UpdatedAt, updated);
  EXPECT_EQ(RereadAgent(a.ID).DisconnectedAt, now - std::chrono::minutes(1));
  // The token that would otherwise fit no longer helps once the agent is revoked.
  EXPECT_FALSE(agents->RegisterAgent(ctx, "edge", "tok-edge", "").status);

  auto restart = agents->RestartAgent(ctx, a.ID);
  ASSERT_TRUE(restart);
  // The time is 10:01, after the clock was moved, so the task is stamped when it is queued.
  EXPECT_EQ(restart->Payload.Value(),
            (Json{{"action", "restart"}, {"agent_name", "edge"}, {"requested_at", "2024-05-01T10:01:00Z"}}));
  // The target version goes into the payload as passed, leading space included.
  auto upgrade = agents->UpgradeAgent(ctx, a.ID, " 2.0");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->TaskType, "upgrade");
  EXPECT_EQ(upgrade->Payload.Value()["target_version"], " 2.0");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(agents->RestartAgent(ctx, 4242))), "agent 4242 not found");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(agents->RevokeAgent(ctx, 4242))), "agent 4242 not found");
}

// Needs no database, so it is a plain TEST outside the dialect runs.
TEST(BootstrapToken, IsPrefixedHexAndVerifiesOnlyAgainstItsLowercaseHash) {
  auto t = GenerateBootstrapToken();
  ASSERT_TRUE(t);
  // Five characters of "envt_" and 32 hex digits make 37; the search below starts at index 5 to
  // skip the prefix, whose letters are not all hex digits.
  ASSERT_EQ(t->Plain.size(), 37u);
  EXPECT_TRUE(t->Plain.starts_with("envt_"));
  EXPECT_EQ(t->Plain.find_first_not_of("0123456789abcdef", 5), std::string::npos) << t->Plain;
  EXPECT_EQ(t->Hash, HashToken(t->Plain));
  EXPECT_NE(GenerateBootstrapToken()->Plain, t->Plain);
  std::string upper = t->Hash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyAgentToken(t->Plain, t->Hash));
  EXPECT_FALSE(VerifyAgentToken(t->Plain, upper));
  EXPECT_FALSE(VerifyAgentToken(t->Plain, ""));
  EXPECT_FALSE(VerifyAgentToken(t->Plain + " ", t->Hash));
  // The published SHA-256 test vector for "abc" ties HashToken to the standard algorithm, where
  // the checks above would pass with another hash.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A TEST_P suite has no parameters until it is instantiated, so a new fixture needs its own line
// here.
VT_INSTANTIATE_DIALECTS(EnvironmentServiceTest);
VT_INSTANTIATE_DIALECTS(AgentManagerTest);

}  // namespace
}  // namespace vantri::dorvane::envmgr
