/*
 * Opens stores through the factory against a fake Bolt server and temporary directories, and tells
 * which store was chosen by its side effects: a file at the path, or a new connection to the
 * server. The tests built on settings go through the real loader, so they also cover how the
 * environment overrides the YAML file.
 */
#include "products/brennic/graph/factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/config/testenv.h"
#include "products/brennic/graph/testing/fake_bolt.h"
#include "testing/must.h"

namespace vantri::brennic::graph {
namespace {

namespace fs = std::filesystem;
using config::testing::EnvGuard;
using config::testing::TempDir;
using testing::FakeBoltServer;
using namespace std::chrono_literals;

ctx::Context C() { return ctx::Background(); }

TEST(NewGraphStore, ModeChoosesTheStore) {
  auto server = FakeBoltServer::Start({});
  ASSERT_TRUE(server);
  TempDir dir;
  struct Case {
    std::string mode;
    bool neo4j;
  } cases[] = {{" Neo4J ", true}, {"neo4j", true}, {"disk", false}, {"", false}, {"Neo4j-cluster", false},
               {"file", false}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh file name for each case, so that a file written by an earlier case cannot pass for
    // this one's.
    std::string path = dir.path() + "/" + std::to_string(n++) + ".json";
    // The server is shared by all cases, so the count is compared with its value just before
    // opening rather than with zero.
    int connections = (*server)->Connections();
    auto store = NewGraphStore(c.mode, path, (*server)->URI(), "neo4j", "secret", std::nullopt);
    ASSERT_TRUE(store) << c.mode;
    ASSERT_TRUE((*store)->UpsertNode(C(), {.ID = "a", .Type = "t"}));
    EXPECT_EQ(fs::exists(path), !c.neo4j) << c.mode;
    EXPECT_EQ((*server)->Connections() > connections, c.neo4j) << c.mode;
  }
}

TEST(NewGraphStore, UnreachableNeo4jHasNoFallback) {
  auto server = FakeBoltServer::Start({});
  ASSERT_TRUE(server);
  std::string uri = (*server)->URI();
  // The URI was copied out first because the server object is gone after this.
  server->reset();  // nothing listens there any more
  TempDir dir;
  std::string path = dir.path() + "/g.json";
  auto store = NewGraphStore("neo4j", path, uri, "neo4j", "secret", std::nullopt, {.VerifyTimeout = 2s});
  ASSERT_FALSE(store);
  EXPECT_TRUE(IsCode(store.error(), ErrPersistence));
  EXPECT_TRUE(vantri::testing::Must(ierr::AsQuendel(store.error())).Detail.starts_with("Neo4j 连通性验证失败（uri=" + uri + "）: "));
  EXPECT_FALSE(fs::exists(dir.path() + "/g.json"));
}

TEST(NewGraphStoreFromConfig, ReadsTheGraphSettingsWithoutLoggingThePassword) {
  auto server = FakeBoltServer::Start({.password = "s3cr3t-pass"});
  ASSERT_TRUE(server);
  EnvGuard env;
  TempDir dir;
  dir.Write("config.yaml", "security:\n  secret_key: test-signing-key\nbrennic:\n  graph:\n    mode: neo4j\n    uri: " +
                               (*server)->URI() + "\n    password: from-file\n");
  // The server accepts only this password while the YAML holds "from-file", so opening succeeds
  // only when the environment wins.
  env.Set("BRENNIC_GRAPH_PASSWORD", "s3cr3t-pass");
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  auto cfg = config::LoadConfig(dir.path());
  ASSERT_TRUE(cfg) << ErrorText(cfg ? nullptr : cfg.error());
  EXPECT_EQ(cfg->Brennic.Graph.User, "neo4j");
  auto store = NewGraphStoreFromConfig(cfg->Brennic.Graph, std::nullopt);
  ASSERT_TRUE(store) << ErrorText(store ? nullptr : store.error());
  EXPECT_TRUE((*store)->Health(C()));
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find("s3cr3t-pass"), std::string::npos) << line;

  // A wrong password from the environment is refused by the server.
  env.Set("BRENNIC_GRAPH_PASSWORD", "other");
  auto wrong = config::LoadConfig(dir.path());
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(NewGraphStoreFromConfig(wrong->Brennic.Graph, std::nullopt));
}

TEST(NewGraphStoreFromConfig, EmptyPathMeansTheDefaultFile) {
  TempDir dir;
  auto cwd = fs::current_path();
  // The default path is relative, so the working directory decides where the file lands.
  fs::current_path(dir.path());
  config::BrennicGraphConfig graph{.Mode = "disk", .Path = "", .URI = "", .User = "", .Password = ""};
  auto store = NewGraphStoreFromConfig(graph, std::nullopt);
  bool wrote = store && (*store)->UpsertNode(C(), {.ID = "a", .Type = "t"});
  bool exists = fs::exists(dir.path() + "/temp/brennic_graph.json");
  // Restored before the first assertion: a failing ASSERT leaves the test at once and later tests
  // would run in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(exists);
}

}  // namespace
}  // namespace vantri::brennic::graph
