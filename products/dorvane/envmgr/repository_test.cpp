/*
 * Checks the repositories through a real database: what the unique indexes refuse, which defaults
 * reach the columns, how records look as JSON, and when the conditional updates hold back. Most
 * cases write through one repository call and then read the row again, so they prove the stored
 * state and not just the record in memory. The fixture supplies the context, the repositories, a
 * fixed "now" and helpers that add parent rows. The last test needs no database and pins the
 * environment status and type tables.
 */
#include "products/dorvane/envmgr/repository.h"

#include <gtest/gtest.h>

#include "platform/repository/user_repository.h"
#include "products/dorvane/envmgr/envmgr_testing.h"

namespace vantri::dorvane::envmgr {
namespace {

using namespace std::chrono_literals;
using testing::Code;
using testing::Detail;

// Gives the suite its own name; set-up and helpers come from the base fixture.
class RepositoryTest : public testing::EnvDBTest {};

TEST_P(RepositoryTest, UniqueIndexesRefuseDuplicateNames) {
  const uint64_t p1 = AddProject("p1"), p2 = AddProject("p2");
  // The same environment name is fine in two projects and refused only the second time within p1.
  Environment a{.ProjectID = p1, .Name = "prod"}, b{.ProjectID = p2, .Name = "prod"}, again{.ProjectID = p1, .Name = "prod"};
  ASSERT_TRUE(envRepo->Create(ctx, a));
  ASSERT_TRUE(envRepo->Create(ctx, b));
  auto dup = envRepo->Create(ctx, again);
  ASSERT_FALSE(dup);
  // EnvironmentService::Create and CreateAgentWithToken rely on this recognition to turn a lost
  // race into a conflict answer.
  EXPECT_TRUE(repository::IsDuplicateKey(dup.error())) << ErrorText(dup.error());

  Agent x{.Name = "edge", .EnvironmentID = a.ID, .TokenHash = HashToken("t")};
  // Sits in an environment of another project than x and is still refused, so agents are not kept
  // apart by project as environments are.
  Agent y{.Name = "edge", .EnvironmentID = b.ID, .TokenHash = HashToken("t")};
  ASSERT_TRUE(agentRepo->Create(ctx, x));
  auto dup_agent = agentRepo->Create(ctx, y);
  ASSERT_FALSE(dup_agent);
  EXPECT_TRUE(repository::IsDuplicateKey(dup_agent.error())) << ErrorText(dup_agent.error());
}

TEST_P(RepositoryTest, CreateFillsDefaultsIntoEmptyFields) {
  const uint64_t p = AddProject("p");
  Environment e{.ProjectID = p, .Name = "e", .Type = "", .Status = ""};
  ASSERT_TRUE(envRepo->Create(ctx, e));
  Agent a{.Name = "a", .EnvironmentID = e.ID, .TokenHash = "h", .Status = ""};
  ASSERT_TRUE(agentRepo->Create(ctx, a));
  AgentTask t{.TaskType = "restart", .Priority = 0, .Status = ""};
  ASSERT_TRUE(taskRepo->Create(ctx, t));
  // Compares rows read back, because Create also sets the defaults in e, a and t and those would
  // not show what was stored.
  for (const auto& [got, want] : std::vector<std::pair<std::string, std::string>>{
           {Reread(e.ID).Type, "kubernetes"},
           {Reread(e.ID).Status, "registering"},
           {RereadAgent(a.ID).Status, "pending"},
           {(*taskRepo->GetByID(ctx, t.ID))->Status, "pending"}})
    EXPECT_EQ(got, want);
  EXPECT_EQ((*taskRepo->GetByID(ctx, t.ID))->Priority, 5);
}

TEST_P(RepositoryTest, JSONFormsLeaveOutEmptyDocumentsAndNeverTheTokenHash) {
  const uint64_t p = AddProject("p");
  // A JSON null counts as an empty document, so both keys must vanish from the output instead of
  // appearing as null.
  Environment with_null{.ProjectID = p, .Name = "n", .Labels = *JSON::Parse("null"), .Config = *JSON::Parse("null")};
  ASSERT_TRUE(envRepo->Create(ctx, with_null));
  Json env = ToJson(Reread(with_null.ID));
  for (const char* key : {"labels", "config", "last_heartbeat_at"}) EXPECT_FALSE(env.contains(key)) << key;
  // Unlike the documents above, an unset agent id stays in the output as an empty string.
  EXPECT_EQ(env["agent_id"], "");

  Agent a = AddAgent(with_null.ID, "edge");
  const std::string agent_text = json::Write(ToJson(RereadAgent(a.ID)));
  EXPECT_EQ(agent_text.find(HashToken("tok-edge")), std::string::npos) << agent_text;
  // Not even a key containing "token" may appear, which is stricter than the search for the hash
  // value.
  EXPECT_EQ(agent_text.find("token"), std::string::npos) << agent_text;

  auto t = QueueAgentTask(ctx, *taskRepo, a.ID, "restart", Json{{"action", "restart"}});
  ASSERT_TRUE(t);
  Json task = ToJson(**taskRepo->GetByID(ctx, t->ID));
  // A fresh task shows its empty error text but leaves out the result it does not have yet.
  EXPECT_EQ(task["error_message"], "");
  EXPECT_FALSE(task.contains("result"));
  EXPECT_EQ(task["payload"], (Json{{"action", "restart"}}));
}

TEST_P(RepositoryTest, SingleRowUpdatesOfMissingRowsNameTheID) {
  struct Case {
    Status st;
    std::string detail;
  };
  // All five updates run while this list is built. Each uses a different id, so a wrong detail
  // text points to the call that made it.
  const std::vector<Case> cases = {
      {envRepo->UpdateStatus(ctx, 41, "online"), "environment 41 not found"},
      {envRepo->TouchHeartbeat(ctx, 42, now), "environment 42 not found"},
      {agentRepo->UpdateStatus(ctx, 43, "active"), "agent 43 not found"},
      {taskRepo->UpdateStatus(ctx, 44, "done"), "agent task 44 not found"},
      {taskRepo->UpdateResult(ctx, 45, *JSON::Parse("{}"), "x"), "agent task 45 not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.detail;
    EXPECT_EQ(Code(c.st.error()), "NOT_FOUND");
    EXPECT_EQ(Detail(c.st.error()), c.detail);
  }
  // Reading a missing row, in contrast, succeeds and yields no record.
  auto missing = envRepo->GetByID(ctx, 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(RepositoryTest, UpdateResultWritesResultAndError) {
  const uint64_t p = AddProject("p");
  Agent a = AddAgent(AddEnv(p, "e").ID, "edge");
  auto t = QueueAgentTask(ctx, *taskRepo, a.ID, "restart", Json::object());
  ASSERT_TRUE(t);
  ASSERT_TRUE(taskRepo->UpdateResult(ctx, t->ID, *JSON::Parse(R"({"ok":true})"), "partial"));
  // Written after the result, so the checks below also show that a status change leaves result and
  // error text in place.
  ASSERT_TRUE(taskRepo->UpdateStatus(ctx, t->ID, "done"));
  auto got = taskRepo->ListByAgent(ctx, a.ID);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // Compares the raw text, so the document has to come back character for character.
  EXPECT_EQ((*got)[0].Result.Raw(), R"({"ok":true})");
  EXPECT_EQ((*got)[0].ErrorMessage, "partial");
  EXPECT_EQ((*got)[0].Status, "done");
}

TEST_P(RepositoryTest, FindInProjectResolvesOnlyAgentsOfTheProjectsEnvironments) {
  const uint64_t mine = AddProject("mine"), other = AddProject("other");
  // Both projects get an environment called "e", so only the project id can separate the two
  // agents.
  Agent here = AddAgent(AddEnv(mine, "e").ID, "here");
  Agent there = AddAgent(AddEnv(other, "e").ID, "there");
  struct Case {
    std::string target;
    uint64_t want;  // 0: none
  };
  // "there" and its id belong to an existing agent and must still find nothing from the other
  // project. "0" and "-1" are tried as names, which no agent bears.
  const std::vector<Case> cases = {
      {"here", here.ID},
      {std::to_string(here.ID), here.ID},
      {"there", 0},
      {std::to_string(there.ID), 0},
      {"0", 0},
      {"-1", 0},
      {"nobody", 0},
  };
  for (const auto& c : cases) {
    auto got = agentRepo->FindInProject(ctx, mine, c.target);
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(*got ? (*got)->ID : 0, c.want) << c.target;
  }
}

TEST_P(RepositoryTest, MarkActiveNeverRevivesARevokedAgent) {
  const uint64_t p = AddProject("p");
  Agent a = AddAgent(AddEnv(p, "e").ID, "edge");
  // Changes the row only. The record a keeps its earlier status and so plays a caller whose read
  // is out of date.
  ASSERT_TRUE(agentRepo->UpdateStatus(ctx, a.ID, kAgentRevoked));
  auto written = agentRepo->MarkActive(ctx, a, now, "10.0.0.1");
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(RereadAgent(a.ID).Status, kAgentRevoked);
  // The address given to MarkActive must be missing as well, which shows that no column was
  // written.
  EXPECT_EQ(RereadAgent(a.ID).LastIP, "");
}

// The conditional ageing write compares a stored time with the one read
// back: the database's own comparison must see them equal.
TEST_P(RepositoryTest, StatusUpdateHoldsOnlyWhileTheHeartbeatIsTheOneRead) {
  const uint64_t p = AddProject("p");
  Environment e = AddEnv(p, "e");
  // A new environment has no heartbeat, so the expectation "none" holds and the write goes
  // through.
  auto first = envRepo->UpdateStatusIfHeartbeat(ctx, e.ID, kEnvDegraded, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);

  // The odd nanoseconds are finer than what is stored, so a time that was not cut on writing could
  // fail the equality test further down.
  ASSERT_TRUE(envRepo->TouchHeartbeat(ctx, e.ID, now + 123456789ns));
  const Environment seen = Reread(e.ID);
  ASSERT_TRUE(seen.LastHeartbeatAt);
  EXPECT_EQ(seen.Status, kEnvOnline);
  // A heartbeat has arrived since, so expecting none no longer matches and the status stays
  // online.
  auto stale = envRepo->UpdateStatusIfHeartbeat(ctx, e.ID, kEnvOffline, std::nullopt);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  auto held = envRepo->UpdateStatusIfHeartbeat(ctx, e.ID, kEnvDegraded, seen.LastHeartbeatAt);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(Reread(e.ID).Status, kEnvDegraded);

  ASSERT_TRUE(envRepo->TouchHeartbeat(ctx, e.ID, now + 5s));
  // Uses the time read before the second heartbeat. The write must be refused, or a live
  // environment would be marked offline.
  auto moved_on = envRepo->UpdateStatusIfHeartbeat(ctx, e.ID, kEnvOffline, seen.LastHeartbeatAt);
  ASSERT_TRUE(moved_on);
  EXPECT_FALSE(*moved_on);
  EXPECT_EQ(Reread(e.ID).Status, kEnvOnline);
}

TEST(TransitionTable, AllowsOnlyTheListedMoves) {
  struct Case {
    const char *from, *to;
    bool allowed;
  };
  // A pair missing from the table is refused, as are an unknown starting status and one in other
  // letter case.
  for (const auto& c : std::vector<Case>{{"registering", "online", true},
                                         {"registering", "offline", true},
                                         {"online", "degraded", true},
                                         {"degraded", "online", true},
                                         {"offline", "registering", true},
                                         {"offline", "online", true},
                                         {"offline", "degraded", false},
                                         {"online", "registering", false},
                                         {"degraded", "registering", false},
                                         {"unknown", "online", false},
                                         {"Online", "degraded", false}})
    EXPECT_EQ(validEnvTransition(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  for (const char* t : {"kubernetes", "vm_cluster", "bare_metal", "edge"}) EXPECT_TRUE(validEnvType(t)) << t;
  // Types must match exactly: neither case nor the trailing space in "edge " is forgiven, and
  // empty is no type.
  for (const char* t : {"Kubernetes", "", "k8s", "edge "}) EXPECT_FALSE(validEnvType(t)) << t;
}

// The TEST_P cases need an instantiation to supply their parameter; the plain TEST above runs
// without one.
VT_INSTANTIATE_DIALECTS(RepositoryTest);

}  // namespace
}  // namespace vantri::dorvane::envmgr
