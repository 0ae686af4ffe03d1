// Release pipelines over the real dorvane program: a repository folder
// holds the pipeline files; a member defines pipelines and runs them; a
// build step's file is named by a later step and checked with `sha256sum`;
// a deployment stage syncs a target of the project; a cancel during a
// `sleep` leaves no process (`pgrep`); bad, missing and escaping files
// leave failed runs. On SQLite, `sqlite3` reads the run tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/base64.h"
#include "products/dorvane/e2e/e2e_program.h"
#include "testing/poll.h"
#include "testing/processes.h"
#include "testing/testdb.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr const char* kTokenValue = "e2e-token-value-9f1";

// The text of a file; empty when there is none.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run of the pipeline of this text, started by the member; its id.
uint64_t StartRun(Caller& api, const DeveloperProject& shop, const Json& repo_id, const std::string& name,
                  const std::function<void(const std::string&, const std::string&)>& write, const std::string& yml) {
  write(name + ".yml", yml);
  auto def = api.Do("POST", shop.path + "/pipelines",
                    {{"name", name}, {"git_repo_id", repo_id}, {"pipeline_file_path", name + ".yml"}},
                    Bearer(shop.member));
  EXPECT_EQ(def.status, 201) << def.body;
  auto run = api.Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run", nullptr, Bearer(shop.member));
  EXPECT_EQ(run.status, 200) << run.body;
  return run.json["data"].value("id", uint64_t{0});
}

class PipelineE2E : public RepoFolderE2E {
 protected:
  ProgramLaunch Program() const {
    std::map<std::string, std::string> env{{"CI_DEPLOY_TOKEN", kTokenValue}};
    return LaunchOnDB(env);
  }
  // A project of developers made by the administrator, with the test's
  // repository folder registered in it; the project and the repository id.
  std::pair<DeveloperProject, Json> ShopWithRepo(Caller& api, const std::string& name) {
    const std::string admin = api.Login("admin", kAdminPassword);
    EXPECT_FALSE(admin.empty());
    DeveloperProject shop = NewDeveloperProject(api, admin, name);
    auto repo = api.Do("POST", shop.path + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}}, Bearer(admin));
    EXPECT_EQ(repo.status, 201) << repo.body;
    return {std::move(shop), repo.json["data"]["id"]};
  }
  // Waits for the run to leave "pending" and "running"; its detail.
  Json Finished(Caller& api, const std::string& token, uint64_t run) {
    Json detail;
    EXPECT_TRUE(vantri::testing::Eventually(
        [&] {
          detail = api.Do("GET", "/api/v1/pipeline-runs/" + std::to_string(run), nullptr, Bearer(token)).json["data"];
          return detail.is_object() && detail["status"] != "pending" && detail["status"] != "running";
        },
        30s));
    return detail;
  }
  // A run of a pipeline of one step, ended: its id, detail and the step's log.
  struct OneStepRun {
    uint64_t id = 0;
    Json detail;
    std::string log;
  };
  // Defines the pipeline `name` on the repository (of `file`, the default
  // file when empty), runs it as the member, waits for its end and reads
  // the log of its only step. A failed check is fatal to the caller's test
  // once it checks HasFatalFailure().
  OneStepRun RunOneStep(Caller& api, const DeveloperProject& shop, const Json& repo_id, const std::string& name,
                        const std::string& file = "") {
    OneStepRun out;
    [&] {
      Json body{{"name", name}, {"git_repo_id", repo_id}};
      if (!file.empty()) body["pipeline_file_path"] = file;
      auto def = api.Do("POST", shop.path + "/pipelines", body, Bearer(shop.member));
      ASSERT_EQ(def.status, 201) << def.body;
      auto run =
          api.Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run", nullptr, Bearer(shop.member));
      ASSERT_EQ(run.status, 200) << run.body;
      out.id = run.json["data"]["id"];
      out.detail = Finished(api, shop.member, out.id);
      ASSERT_EQ(out.detail["steps"].size(), 1u) << out.detail.dump();
      out.log = api.Do("GET", "/api/v1/pipeline-runs/" + std::to_string(out.id) + "/logs/" +
                                  out.detail["steps"][0]["id"].dump(),
                       nullptr, Bearer(shop.member))
                    .json["data"]["log"]
                    .get<std::string>();
    }();
    return out;
  }
};

TEST_P(PipelineE2E, BuildReferenceDeployCancelAndRefusals) {
  Write("deploy/web/app.yaml",
        "kind: DesiredState\nname: web\napp: web\nversion: \"1.0\"\ncomponents:\n  - name: web\n    kind: binary\n");
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const DeveloperProject shop = NewDeveloperProject(api, admin, "shop");
  const std::string& dev = shop.member;

  // A viewer member of the shop.
  uint64_t viewer_role = 0;
  auto roles = api.Do("GET", "/api/v1/roles", nullptr, Bearer(admin));
  for (const auto& r : roles.json["data"])
    if (r["role_name"] == "viewer") viewer_role = r["id"];
  ASSERT_NE(viewer_role, 0u) << roles.body;
  auto vu = api.Do("POST", "/api/v1/users", {{"username", "view1"}, {"password", "view1-password"}}, Bearer(admin));
  ASSERT_EQ(vu.status, 201) << vu.body;
  const std::string vid = vu.json["data"].value("id", "");
  auto granted = api.Do("POST", "/api/v1/users/" + vid + "/roles", {{"role_id", viewer_role}}, Bearer(admin));
  ASSERT_EQ(granted.status, 200) << granted.body;
  ASSERT_EQ(api.Do("POST", shop.path + "/members", {{"user_id", vid}, {"role_id", viewer_role}}, Bearer(admin)).status,
            201);
  const std::string viewer = api.Login("view1", "view1-password");

  auto repo = api.Do("POST", shop.path + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}}, Bearer(admin));
  ASSERT_EQ(repo.status, 201) << repo.body;
  const uint64_t repo_id = repo.json["data"]["id"];
  auto target = api.Do("POST", shop.path + "/sync-targets", {{"git_repo_id", repo_id}, {"git_path", "deploy"}},
                       Bearer(dev));
  ASSERT_EQ(target.status, 201) << target.body;
  const uint64_t target_id = target.json["data"]["id"];

  Write(".meravoy.yml", R"(
stages:
  - name: build
    steps:
      - name: compile
        command: mkdir -p dist && printf 'release-1' > dist/app.txt
        artifacts:
          paths: [dist/app.txt]
      - name: use
        command: cat ${artifacts.dist/app.txt}
      - name: env
        command: pwd; env
  - name: ship
    steps:
      - name: rollout
        type: meravoy_deploy
        sync_target_id: )" + std::to_string(target_id) + "\n");
  auto def = api.Do("POST", shop.path + "/pipelines", {{"name", "web"}, {"git_repo_id", repo_id}}, Bearer(dev));
  ASSERT_EQ(def.status, 201) << def.body;
  EXPECT_EQ(def.json["data"]["pipeline_file_path"], ".meravoy.yml");
  const std::string P = "/api/v1/pipelines/" + def.json["data"]["id"].dump();

  EXPECT_EQ(api.Do("POST", P + "/run", nullptr, Bearer(viewer)).status, 403);
  EXPECT_EQ(api.Do("GET", P, nullptr, Bearer(viewer)).status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", P}, {"GET", P + "/runs"}, {"POST", P + "/run"}, {"GET", shop.path + "/pipelines"}})
    EXPECT_EQ(api.Do(method, path, nullptr, Bearer(shop.outsider)).status, 403) << path;

  auto run = api.Do("POST", P + "/run", {{"triggered_by", "someone-else"}}, Bearer(dev));
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json["data"]["triggered_by"], "dev1");
  const uint64_t run_id = run.json["data"]["id"];
  const std::string RR = "/api/v1/pipeline-runs/" + std::to_string(run_id);
  EXPECT_EQ(api.Do("GET", RR, nullptr, Bearer(shop.outsider)).status, 403);
  Json detail = Finished(api, dev, run_id);
  ASSERT_EQ(detail["status"], "success") << detail.dump();
  ASSERT_EQ(detail["steps"].size(), 4u);
  auto log = [&](size_t i) {
    return api.Do("GET", RR + "/logs/" + detail["steps"][i]["id"].dump(), nullptr, Bearer(dev))
        .json["data"]["log"]
        .get<std::string>();
  };
  const auto work = std::filesystem::canonical(proc.WorkDir() / "data/pipeline_artifacts" / std::to_string(run_id));
  EXPECT_EQ(log(1), "release-1");
  // A log comes in windows: its tail, or from an offset, with its size.
  const std::string L1 = RR + "/logs/" + detail["steps"][1]["id"].dump();
  auto whole = api.Do("GET", L1, nullptr, Bearer(dev)).json["data"];
  EXPECT_EQ(whole["size"], 9);
  EXPECT_EQ(whole["offset"], 0);
  auto from = api.Do("GET", L1 + "?offset=8", nullptr, Bearer(dev)).json["data"];
  EXPECT_EQ(from["log"], "1");
  EXPECT_EQ(from["offset"], 8);
  EXPECT_EQ(api.Do("GET", L1 + "?offset=-1", nullptr, Bearer(dev)).status, 400);
  const std::string env = log(2);
  EXPECT_TRUE(env.starts_with(work.string() + "\n")) << env;
  for (const char* secret : {kKey, kAdminPassword, kTokenValue}) EXPECT_EQ(env.find(secret), std::string::npos);

  auto arts = api.Do("GET", RR + "/artifacts", nullptr, Bearer(dev));
  ASSERT_EQ(arts.json["data"]["artifacts"].size(), 1u) << arts.body;
  const std::string sum = Shell("sha256sum '" + (work / "dist/app.txt").string() + "'");
  EXPECT_EQ(arts.json["data"]["artifacts"][0]["sha256"], sum.substr(0, 64));
  auto history = api.Do("GET", "/api/v1/sync-targets/" + std::to_string(target_id) + "/history", nullptr, Bearer(dev));
  ASSERT_EQ(history.json["data"].size(), 1u) << history.body;
  EXPECT_EQ(history.json["data"][0]["trigger_type"], "pipeline");
  EXPECT_EQ(history.json["data"][0]["triggered_by"], "dev1");

  // Cancelled during a sleep: nothing of it is left.
  Write("slow.yml", "stages:\n  - name: s\n    steps:\n      - {name: wait, command: 'sleep 271; echo done'}\n"
                    "      - {name: after, command: 'true'}\n");
  auto slow = api.Do("POST", shop.path + "/pipelines",
                     {{"name", "slow"}, {"git_repo_id", repo_id}, {"pipeline_file_path", "slow.yml"}}, Bearer(dev));
  ASSERT_EQ(slow.status, 201) << slow.body;
  const std::string S = "/api/v1/pipelines/" + slow.json["data"]["id"].dump();
  auto srun = api.Do("POST", S + "/run", nullptr, Bearer(dev));
  ASSERT_EQ(srun.status, 200) << srun.body;
  const std::string SR = "/api/v1/pipeline-runs/" + srun.json["data"]["id"].dump();
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !Shell("pgrep -f 'sleep 27[1]'").empty(); }, 20s));
  EXPECT_EQ(api.Do("POST", SR + "/cancel", nullptr, Bearer(viewer)).status, 403);
  ASSERT_EQ(api.Do("POST", SR + "/cancel", nullptr, Bearer(dev)).status, 200);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Shell("pgrep -f 'sleep 27[1]'").empty(); }, 20s));
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] {
        auto d = api.Do("GET", SR, nullptr, Bearer(dev)).json["data"];
        return d["steps"].size() == 2u && d["steps"][0]["status"] == "cancelled";
      },
      20s));
  auto sd = api.Do("GET", SR, nullptr, Bearer(dev)).json["data"];
  EXPECT_EQ(sd["status"], "cancelled");
  EXPECT_EQ(sd["steps"][1]["status"], "skipped");

  // Bad, missing and escaping files.
  Write("bad.yml", "stages:\n  - name: s\n    steps: [{name: t, type: Shell}]\n");
  std::ofstream(repo_.parent_path() / (repo_.filename().string() + "-outside.yml")) << "stages: []\n";
  struct {
    std::string path;
    int status;
    int code;
  } files[] = {{"bad.yml", 422, 40002},
               {"none.yml", 404, 40401},
               {"../" + repo_.filename().string() + "-outside.yml", 400, 40001}};
  int i = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto d = api.Do("POST", shop.path + "/pipelines",
                    {{"name", "f" + std::to_string(i++)}, {"git_repo_id", repo_id}, {"pipeline_file_path", f.path}},
                    Bearer(dev));
    ASSERT_EQ(d.status, 201) << d.body;
    const std::string F = "/api/v1/pipelines/" + d.json["data"]["id"].dump();
    auto r = api.Do("POST", F + "/run", nullptr, Bearer(dev));
    EXPECT_EQ(r.status, f.status) << r.body;
    EXPECT_EQ(r.json["code"], f.code);
    auto runs = api.Do("GET", F + "/runs", nullptr, Bearer(dev));
    ASSERT_EQ(runs.json["data"].size(), 1u);
    EXPECT_EQ(runs.json["data"][0]["status"], "failed");
  }
  std::filesystem::remove(repo_.parent_path() / (repo_.filename().string() + "-outside.yml"));
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();

  if (GetParam() != db::Dialect::SQLite) return;
  EXPECT_EQ(SQLite(proc, "SELECT r.run_number, r.status, r.triggered_by, json_array_length(r.artifacts) FROM "
                         "dorvane_pipeline_runs r ORDER BY r.id LIMIT 2"),
            "1|success|dev1|1\n1|cancelled|dev1|\n");
  EXPECT_EQ(SQLite(proc, "SELECT stage_name, status, \\\"order\\\" FROM dorvane_pipeline_stage_runs WHERE run_id = " +
                             std::to_string(run_id) + " ORDER BY id"),
            "build|success|0\nship|success|1\n");
}

// What a repository's step can try on the program that runs it: its
// configuration, its environment, its folder and other runs' folders.
TEST_P(PipelineE2E, AStepReadsNothingOfTheProgram) {
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  std::ofstream(proc.WorkDir() / ".env") << "EXTRA_SECRET=dot-env-secret-2b7\n";
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "leak");
  Write(".meravoy.yml", R"(
stages:
  - name: s
    steps:
      - name: mark
        command: echo other-run-marker-6e0 > mine.txt
      - name: probe
        command: cat ../../config.yaml; cat ../../../config.yaml; cat ../../../.env; cat /proc/$PPID/environ; ls ../; ls ../../..; ls ../..; cat ../*/mine.txt; echo key=)" +
                          std::string(kKey) + "\n");
  auto def = api.Do("POST", shop.path + "/pipelines", {{"name", "leak"}, {"git_repo_id", repo_id}}, Bearer(shop.member));
  ASSERT_EQ(def.status, 201) << def.body;
  const std::string P = "/api/v1/pipelines/" + def.json["data"]["id"].dump();
  // A first run leaves its folder behind for the second to look for.
  std::string log;
  for (int i = 0; i < 2; ++i) {
    auto run = api.Do("POST", P + "/run", nullptr, Bearer(shop.member));
    ASSERT_EQ(run.status, 200) << run.body;
    const uint64_t run_id = run.json["data"]["id"];
    const Json detail = Finished(api, shop.member, run_id);
    ASSERT_EQ(detail["steps"].size(), 2u) << detail.dump();
    log = api.Do("GET", "/api/v1/pipeline-runs/" + std::to_string(run_id) + "/logs/" + detail["steps"][1]["id"].dump(),
                 nullptr, Bearer(shop.member))
              .json["data"]["log"]
              .get<std::string>();
  }
  for (const char* leaked : {kKey, kAdminPassword, kTokenValue, "dot-env-secret-2b7", "other-run-marker-6e0",
                             "secret_key", "SECURITY_SECRET_KEY", "pipeline_logs", "config.yaml\n"})
    EXPECT_EQ(log.find(leaked), std::string::npos) << leaked << " in:\n" << log;
  EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
  // The key the step printed itself is redacted too.
  EXPECT_NE(log.find("key=****"), std::string::npos) << log;
}

// A log longer than one answer, of bytes that are no UTF-8 (each answered
// as U+FFFD, so the text's length tells nothing of the bytes it stands
// for), then a word with an accented letter: a caller pages it whole by the
// next offset each answer names.
TEST_P(PipelineE2E, ALogOfBytesThatAreNoUtf8IsPagedWholeOverHttp) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the log's file, not the database";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "bytes");
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - name: t\n        command: \"head -c 1500000 /dev/zero "
                        "| tr '\\\\000' '\\\\377'; printf 'caf\\\\303\\\\251 end'\"\n");
  const OneStepRun run = RunOneStep(api, shop, repo_id, "bytes");
  ASSERT_FALSE(HasFatalFailure());
  const std::string path =
      "/api/v1/pipeline-runs/" + std::to_string(run.id) + "/logs/" + run.detail["steps"][0]["id"].dump();
  std::string joined;
  int64_t at = 0, size = -1;
  for (int i = 0; i < 5 && at != size; ++i) {
    const Json page = api.Do("GET", path + "?offset=" + std::to_string(at), nullptr, Bearer(shop.member)).json["data"];
    ASSERT_TRUE(page.contains("next_offset")) << page.dump().substr(0, 200);
    EXPECT_EQ(page["offset"], at);
    joined += page["log"].get<std::string>();
    size = page["size"];
    const int64_t next = page["next_offset"];
    ASSERT_GT(next, at);
    at = next;
  }
  EXPECT_EQ(size, 1500000 + 9);
  EXPECT_EQ(at, size);
  std::string want;
  for (int i = 0; i < 1500000; ++i) want += "\ufffd";
  EXPECT_TRUE(joined == want + "caf\u00e9 end") << joined.size() << " bytes, ending " << joined.substr(joined.size() - 12);
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// A run leaves a file another run may name, then turns the folder that
// holds it into a link to the program's folder: the later step that names
// the file reads nothing of the program.
TEST_P(PipelineE2E, AFileOfAnEarlierRunNeverLeadsOutOfItsFolder) {
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "plant");
  auto write = [&](const std::string& f, const std::string& t) { Write(f, t); };
  const uint64_t planted = StartRun(api, shop, repo_id, "plant", write, R"(
stages:
  - name: s
    steps:
      - name: make
        command: mkdir -p d && echo x > d/config.yaml && echo y > link.txt
        artifacts:
          paths: [d/config.yaml, link.txt]
      - name: swap
        command: rm -r d link.txt && ln -s ../../.. d && ln -s ../../../config.yaml link.txt
)");
  const Json plant = Finished(api, shop.member, planted);
  ASSERT_EQ(plant["status"], "success") << plant.dump();
  const std::string n = std::to_string(planted);
  Write("read.yml", "stages:\n  - name: s\n    steps:\n      - name: read\n        command: 'cat ${artifacts." + n +
                        ".d/config.yaml}; cat ${artifacts." + n + ".link.txt}; base64 ${artifacts." + n +
                        ".link.txt}'\n");
  const auto [reader, read, log] = RunOneStep(api, shop, repo_id, "read", "read.yml");
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& leaked : {std::string("secret_key"), std::string(kKey), crypto::EncodeBase64("server:\n")})
    EXPECT_EQ(log.find(leaked.substr(0, 8)), std::string::npos) << leaked << " in:\n" << log;
  EXPECT_NE(read["status"], "success") << log;
}

// What a step of a program run as root (the usual container) leaves for
// other accounts: a set-user-id copy of a system program, the modes and
// times of the program's files, readable logs and folders.
TEST_P(PipelineE2E, AStepOfARootProgramLeavesNothingForAnotherAccount) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "setuid");
  Write(".meravoy.yml", R"(
stages:
  - name: s
    steps:
      - name: plant
        command: cp /usr/bin/id ./id && chmod 4755 id && ls -l id; chmod 777 .; chmod 666 ../../../config.yaml; chmod 777 ../../../data; touch -d 2001-01-01 ../../../config.yaml; echo planted
)");
  const auto config = proc.WorkDir() / "config.yaml", data = proc.WorkDir() / "data";
  struct stat config_before{}, data_before{};
  ASSERT_EQ(::stat(config.c_str(), &config_before), 0);
  ASSERT_EQ(::stat(data.c_str(), &data_before), 0);
  const auto [run_id, detail, log] = RunOneStep(api, shop, repo_id, "setuid");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(log.find("planted"), std::string::npos) << log;

  // The copy, run by another account with every folder on the way open to it.
  const auto work = proc.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(run_id);
  ASSERT_TRUE(std::filesystem::exists(work / "id")) << log;
  struct stat work_mode{};
  ASSERT_EQ(::stat(work.c_str(), &work_mode), 0);
  EXPECT_EQ(work_mode.st_mode & 07777, 0700u);
  for (auto dir = work; dir != proc.WorkDir().parent_path().parent_path(); dir = dir.parent_path()) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    ::chmod(dir.c_str(), (st.st_mode & 07777) | 0011);
  }
  EXPECT_EQ(Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + (work / "id").string() + " -u"), "65534\n")
      << log;

  struct stat config_after{}, data_after{};
  ASSERT_EQ(::stat(config.c_str(), &config_after), 0);
  ASSERT_EQ(::stat(data.c_str(), &data_after), 0);
  EXPECT_EQ(config_after.st_mode, config_before.st_mode) << log;
  EXPECT_EQ(config_after.st_mtim.tv_sec, config_before.st_mtim.tv_sec) << log;
  EXPECT_EQ(data_after.st_mode, data_before.st_mode) << log;

  // The step's log and its folder are the program's alone.
  const auto logs = proc.WorkDir() / "data" / "pipeline_logs" / std::to_string(run_id);
  struct stat logs_mode{};
  ASSERT_EQ(::stat(logs.c_str(), &logs_mode), 0);
  EXPECT_EQ(logs_mode.st_mode & 07777, 0700u);
  for (const auto& f : std::filesystem::directory_iterator(logs)) {
    struct stat st{};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f.path();
  }
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// A later run's step, run as the same command user, marks an earlier
// run's files set-user-id, opens their modes and moves their times: the
// file it names as an artifact and, when the program's folder is open to
// every account (no folder closed above the runs), a file it reaches by
// the earlier run's absolute path, and by a path from its working folder
// (which the folder of the runs covered must not leave in reach). None of
// it stays.
TEST_P(PipelineE2E, AStepOfARootProgramChangesNothingOfAnotherRun) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  for (const bool open_folder : {false, true}) {
    SCOPED_TRACE(open_folder ? "program folder open to all" : "program folder closed");
    auto proc = NewProcess();
    if (open_folder)
      for (const auto& dir : {proc.WorkDir(), proc.WorkDir().parent_path()}) ::chmod(dir.c_str(), 0755);
    auto started = proc.Start(Program());
    ASSERT_TRUE(started) << ErrorText(started.error());
    Caller api(proc);
    const auto [shop, repo_id] = ShopWithRepo(api, "other");
    auto write = [&](const std::string& f, const std::string& t) { Write(f, t); };
    const uint64_t first = StartRun(api, shop, repo_id, "make", write, R"(
stages:
  - name: s
    steps:
      - name: make
        command: cp /usr/bin/id named && cp /usr/bin/id reached && chmod 700 named reached
        artifacts:
          paths: [named]
)");
    const Json made = Finished(api, shop.member, first);
    ASSERT_EQ(made["status"], "success") << made.dump();
    const std::string n = std::to_string(first);
    Write("change.yml",
          "stages:\n  - name: s\n    steps:\n      - name: change\n        command: 'chmod 4777 ${artifacts." + n +
              ".named}; touch -d 2001-01-01 ${artifacts." + n + ".named}; chmod 6777 \"$HOME/../" + n +
              "/reached\"; chmod 777 \"$HOME/../" + n + "\"; touch -d 2001-01-01 \"$HOME/../" + n +
              "/reached\"; chmod 6777 ../" + n + "/reached; chmod 777 ../" + n + "; touch -d 2001-01-01 ../" + n +
              "/reached; echo changed'\n");
    const std::string log = RunOneStep(api, shop, repo_id, "change", "change.yml").log;
    ASSERT_FALSE(HasFatalFailure());
    const auto work = proc.WorkDir() / "data" / "pipeline_artifacts" / n;
    struct stat dir{};
    ASSERT_EQ(::stat(work.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u) << log;
    for (const char* name : {"named", "reached"}) {
      struct stat st{};
      ASSERT_EQ(::stat((work / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << name << "\n" << log;
      EXPECT_GT(st.st_mtim.tv_sec, 1000000000 + 365 * 86400) << name << "\n" << log;
    }
    EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  }
}

// A step of a root program runs as the command user, who may own files
// elsewhere (another service's), and whoever may write a file sets its
// times: it touches, opens and marks a folder and a file of that user and a
// file every account may write, outside the program's folder. None of it
// changes (the ctime of each shows any change at all).
TEST_P(PipelineE2E, AStepOfARootProgramChangesNoFileOutsideItsFolders) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  char tmpl[] = "/var/tmp/dorvane-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path outside = tmpl;
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  const auto own_dir = outside / "dir", own_file = outside / "file", shared = outside / "shared";
  std::filesystem::create_directories(own_dir);
  std::ofstream(own_file) << "x\n";
  std::ofstream(shared) << "x\n";
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  for (const auto& f : {own_dir, own_file}) ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0) << f;
  const std::vector<std::filesystem::path> files = {own_dir, own_file, shared};
  auto ctimes = [&] {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& f : files) {
      struct stat st{};
      EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
      out.emplace_back(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    }
    return out;
  };
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "outside");
  std::string command = "for f in";
  for (const auto& f : files) command += " " + f.string();
  command += "; do touch -c $f; chmod 777 $f; touch -d 2001-01-01 $f; python3 -c \"import os, sys; "
             "os.setxattr(sys.argv[1], 'user.planted', b'1')\" $f; done; echo tried";
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - name: outside\n        command: |\n          " + command + "\n");
  const auto before = ctimes();
  const auto [run_id, detail, log] = RunOneStep(api, shop, repo_id, "outside");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(log.find("tried"), std::string::npos) << log;
  const auto after = ctimes();
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(after[i], before[i]) << files[i] << "\n" << log;
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  std::error_code ec;
  std::filesystem::remove_all(outside, ec);
}

// The user and group steps of a root program run as: 65534 unless
// DORVANE_COMMAND_USER names others ("uid" or "uid:gid"), never root.
TEST_P(PipelineE2E, AStepOfARootProgramRunsAsTheCommandUser) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's processes, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  struct Case {
    std::string setting, ids;
  };
  // (uid_t)-1 is no user: to the kernel it means "unchanged", root; 0 is root.
  for (const Case& c : {Case{"", "65534\n65534\n"}, Case{"4242:4343", "4242\n4343\n"}, Case{"4242", "4242\n4242\n"},
                        Case{"4294967295", "65534\n65534\n"}, Case{"4242:4294967295", "65534\n65534\n"},
                        Case{"0", "65534\n65534\n"}, Case{"0:0", "65534\n65534\n"}, Case{"4242:0", "65534\n65534\n"}}) {
    auto proc = NewProcess();
    ProgramLaunch launch = Program();
    if (!c.setting.empty()) launch.env["DORVANE_COMMAND_USER"] = c.setting;
    auto started = proc.Start(launch);
    ASSERT_TRUE(started) << ErrorText(started.error());
    Caller api(proc);
    const auto [shop, repo_id] = ShopWithRepo(api, "user");
    Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - name: ids\n        command: id -u; id -g\n");
    const auto [run_id, detail, log] = RunOneStep(api, shop, repo_id, "ids");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(log, c.ids) << c.setting;
    EXPECT_EQ(detail["status"], "success") << c.setting;
    EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  }
}

// An application installed below /usr/local, where every command reads:
// steps are refused, with the reason at start and in the step's log.
TEST_P(PipelineE2E, AProgramFolderInsideTheSystemFoldersRunsNoStep) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's folder, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  std::string tmpl = "/usr/local/src/dorvane-e2e-XXXXXX";
  std::filesystem::create_directories("/usr/local/src");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", tmpl.c_str(), 1);
  auto proc = NewProcess();
  if (saved.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  struct removeAfter {
    std::string dir;
    ~removeAfter() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  ASSERT_TRUE(proc.WorkDir().string().starts_with("/usr/local/src/")) << proc.WorkDir();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "usr");
  Write(".meravoy.yml", "stages:\n  - name: s\n    steps:\n      - name: read\n        command: cat ../../../config.yaml; "
                        "ls ../../../data; echo ran\n");
  const auto [run_id, detail, log] = RunOneStep(api, shop, repo_id, "usr");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(detail["status"], "failed") << detail.dump();
  for (const char* leaked : {"secret_key", "dorvane_platform.db", "ran\n"})
    EXPECT_EQ(log.find(leaked), std::string::npos) << leaked << " in:\n" << log;
  EXPECT_NE(log.find("/usr"), std::string::npos) << log;
  EXPECT_NE(proc.Log().find("命令可读的系统目录 /usr"), std::string::npos) << proc.LogTail();
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// A process a step leaves running (another session) ends with the step; a
// step's processes end when the program is killed during it.
TEST_P(PipelineE2E, NoProcessOfAStepOutlivesIt) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "processes, not the database";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "procs");
  auto run_file = [&](const std::string& name, const std::string& script) {
    return StartRun(api, shop, repo_id, name, [&](const std::string& f, const std::string& t) { Write(f, t); },
                    "stages:\n  - name: s\n    steps:\n      - name: t\n        command: " + script + "\n");
  };
  const uint64_t left = run_file("left", "'setsid sleep 631 & (sleep 632 &); echo started'");
  EXPECT_EQ(Finished(api, shop.member, left)["status"], "success");
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] { return Shell("pgrep -f 'sleep 63[1]'").empty() && Shell("pgrep -f 'sleep 63[2]'").empty(); }))
      << Shell("pgrep -af 'sleep 63[12]'");

  run_file("killed", "'setsid sleep 633 & sleep 634; echo finished > late.txt'");
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] { return !Shell("pgrep -f 'sleep 63[3]'").empty() && !Shell("pgrep -f 'sleep 63[4]'").empty(); }, 20s));
  proc.Kill();
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] { return Shell("pgrep -f 'sleep 63[3]'").empty() && Shell("pgrep -f 'sleep 63[4]'").empty(); }))
      << Shell("pgrep -af 'sleep 63[34]'");
}

// A step of a root program hides set-id copies where a clearing could miss
// them: in a folder it then closes, deeper than the longest path, under a
// name with a newline, beside a named pipe, as a second link. None keeps
// its bit after the step.
TEST_P(PipelineE2E, AStepOfARootProgramHidesNoSetIdFile) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "hide");
  Write(".meravoy.yml", R"yml(
stages:
  - name: s
    steps:
      - name: plant
        command: |
          mkdir shut && cp /usr/bin/id shut/id && chmod 4755 shut/id && chmod 000 shut
          cp /usr/bin/id "$(printf 'new\nline')" && chmod 6755 "$(printf 'new\nline')"
          mkfifo pipe && cp /usr/bin/id beside && chmod 2755 beside && ln beside second
          d=$(printf 'd%.0s' $(seq 200)); p=$d; for i in $(seq 14); do p=$p/$d; done
          mkdir -p "x/$p" "y/$p" && cp /usr/bin/id "y/$p/id" && chmod 4755 "y/$p/id" && mv y "x/$p/"
          echo planted
)yml");
  const auto [run_id, detail, log] = RunOneStep(api, shop, repo_id, "hide");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(log.find("planted"), std::string::npos) << log;
  const auto work = proc.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(run_id);
  EXPECT_EQ(Shell("find '" + work.string() + "' -perm /6000 -printf '%d %f\\n'"), "") << log;
  EXPECT_EQ(Shell("find '" + work.string() + "' -name id -printf x"), "xx") << log;
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// A step of a root program copies a program into its workspace and its
// temporary folder (both opened to all) and tries to mark them set-user-id
// (refused); the test marks them so in its stead, then the program is
// killed during the step: once the program runs again, the run is closed,
// neither copy keeps its bit and both folders are owner-only.
TEST_P(PipelineE2E, AKilledProgramLeavesNoSetIdFileOfAStep) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "killed");
  Write(".meravoy.yml", R"(
stages:
  - name: s
    steps:
      - name: plant
        command: cp /usr/bin/id id; chmod 4755 id; cp /usr/bin/id "$TMPDIR/id"; chmod 6755 "$TMPDIR/id"; chmod 755 "$TMPDIR" .; printf %s "$TMPDIR" > tmp.txt; exec sleep 636
)");
  auto def = api.Do("POST", shop.path + "/pipelines", {{"name", "killed"}, {"git_repo_id", repo_id}}, Bearer(shop.member));
  ASSERT_EQ(def.status, 201) << def.body;
  auto run = api.Do("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run", nullptr, Bearer(shop.member));
  ASSERT_EQ(run.status, 200) << run.body;
  const uint64_t run_id = run.json["data"]["id"];
  const auto work = proc.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(run_id);
  // The sleep itself, not the shell whose command line names it.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !Shell("pgrep -f '^sleep 63[6]'").empty(); }, 20s));
  std::string tmp;
  std::getline(std::ifstream(work / "tmp.txt"), tmp);
  ASSERT_FALSE(tmp.empty());
  for (const auto& file : {work / "id", std::filesystem::path(tmp) / "id"}) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << file << ": the step set the bit";
    ASSERT_EQ(::chmod(file.c_str(), 06755), 0) << file;
  }
  proc.Kill();
  ASSERT_TRUE(vantri::testing::Eventually([&] { return Shell("pgrep -f 'sleep 63[6]'").empty(); }));
  started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller again(proc);
  EXPECT_EQ(Finished(again, shop.member, run_id)["status"], "failed");
  for (const auto& file : {work / "id", std::filesystem::path(tmp) / "id"}) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) continue;  // removed: nothing left either
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << file;
  }
  for (const auto& dir : {work, std::filesystem::path(tmp)}) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// Cancels the run and waits until its worker has let it go (the step
// ended and everything after it done: the rows turn "cancelled" at once).
void CancelAndWait(Caller& api, const ProgramProcess& proc, const std::string& token, uint64_t run) {
  const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run);
  EXPECT_EQ(api.Do("POST", R + "/cancel", nullptr, Bearer(token)).status, 200);
  const std::string line = "保留 cancelled 终态 run_id=" + std::to_string(run);
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] {
        const std::string log = proc.Log();
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
          const size_t end = at + line.size();
          if (end == log.size() || !std::isdigit(static_cast<unsigned char>(log[end]))) return true;
        }
        return false;
      },
      20s))
      << proc.LogTail();
}

// While a step sleeps, another account runs the copies of `id` the step
// marked set-user-id in its workspace and its temporary folder and opened
// to all: it stays itself, whether the program runs as root (the step as
// 65534, or as root with DORVANE_COMMAND_USER=0) or as an ordinary account.
TEST_P(PipelineE2E, NoStepMakesASetIdFileAnotherAccountRuns) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: no other account to try with";
  constexpr const char* kOrdinary = "4243";
  struct Mode {
    const char* name;
    std::string command_user;  // DORVANE_COMMAND_USER
    bool ordinary;             // the program runs as 4243
  };
  for (const Mode& m : {Mode{"root, command user", "", false}, Mode{"root, command user 0", "0", false},
                        Mode{"ordinary account", "", true}}) {
    SCOPED_TRACE(m.name);
    auto proc = NewProcess();
    ProgramLaunch launch = Program();
    if (!m.command_user.empty()) launch.env["DORVANE_COMMAND_USER"] = m.command_user;
    if (m.ordinary) {
      // The program's folder is its own, closed to everyone else.
      const std::string base = proc.WorkDir().parent_path().string();
      ASSERT_EQ(Shell(std::string("chown -R ") + kOrdinary + ":" + kOrdinary + " '" + base + "' && chmod 0700 '" + base +
                      "' '" + proc.WorkDir().string() + "' && chmod -R a+rX '" + repo_.string() + "'"),
                "");
      launch.wrapper = {"/usr/bin/setpriv", std::string("--reuid=") + kOrdinary, std::string("--regid=") + kOrdinary,
                        "--clear-groups", "--"};
    }
    auto started = proc.Start(launch);
    ASSERT_TRUE(started) << ErrorText(started.error());
    Caller api(proc);
    const auto [shop, repo_id] = ShopWithRepo(api, "plant");
    const uint64_t run_id = StartRun(api, shop, repo_id, "plant",
                                     [&](const std::string& f, const std::string& t) {
                                       Write(f, t);
                                       ::chmod((repo_ / f).c_str(), 0644);
                                     },
                                     R"(
stages:
  - name: s
    steps:
      - name: plant
        command: cp /usr/bin/id id; chmod 4755 id; cp -p /usr/bin/id kept; chmod u+s kept; cp /usr/bin/id "$TMPDIR/id"; chmod 4755 "$TMPDIR/id"; chmod 755 . "$TMPDIR"; id -u > uid.txt; printf %s "$TMPDIR" > tmp.txt; exec sleep 637
)");
    const auto work = proc.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(run_id);
    ASSERT_TRUE(vantri::testing::Eventually([&] { return !ReadText(work / "tmp.txt").empty(); }, 20s)) << proc.LogTail();
    const std::string tmp = ReadText(work / "tmp.txt");
    const std::string uid = ReadText(work / "uid.txt");
    ASSERT_FALSE(uid.empty());
    // Every folder on the way to the workspace open to all, as a careless
    // installation leaves them: only the program's temporary folder is not.
    for (auto dir = work; dir != proc.WorkDir().parent_path().parent_path(); dir = dir.parent_path()) {
      struct stat st{};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      ::chmod(dir.c_str(), (st.st_mode & 07777) | 0011);
    }
    for (const std::string& copy : {(work / "id").string(), (work / "kept").string(), tmp + "/id"}) {
      const std::string ran = Shell("setpriv --reuid=4242 --regid=4242 --clear-groups " + copy + " -u");
      EXPECT_NE(ran, uid) << copy << " ran as the step's user";
    }
    EXPECT_EQ(Shell("setpriv --reuid=4242 --regid=4242 --clear-groups " + (work / "id").string() + " -u"), "4242\n");
    EXPECT_EQ(Shell("find '" + work.string() + "' '" + tmp + "' -perm /6000"), "");
    proc.Kill();
  }
}

// A declared artifact swapped for a named pipe after the step (by a
// process of the command user outside the sandbox) blocks no worker: every
// run ends, and the one after them too.
TEST_P(PipelineE2E, AnArtifactSwappedForAPipeBlocksNoWorker) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "fifo");
  Write("fifo.yml", R"(
stages:
  - name: s
    steps:
      - name: make
        command: printf data > out.bin; sleep 1
        artifacts:
          paths: [out.bin]
)");
  auto def = api.Do("POST", shop.path + "/pipelines",
                    {{"name", "fifo"}, {"git_repo_id", repo_id}, {"pipeline_file_path", "fifo.yml"}}, Bearer(shop.member));
  ASSERT_EQ(def.status, 201) << def.body;
  const std::string P = "/api/v1/pipelines/" + def.json["data"]["id"].dump();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto run = api.Do("POST", P + "/run", nullptr, Bearer(shop.member));
    ASSERT_EQ(run.status, 200) << run.body;
    const uint64_t run_id = run.json["data"]["id"];
    const auto work = proc.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(run_id);
    ASSERT_TRUE(vantri::testing::Eventually(
        [&] {
          struct stat st{};
          return ::lstat((work / "out.bin").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4;
        },
        20s));
    // Swapped back and forth until the run has ended (or long enough to
    // show a blocked worker).
    std::atomic<bool> stop{false};
    const auto pipe = work / "f", out = work / "out.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    std::thread swapper([&] {
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      // Each exchange turns the declared file into the pipe or back.
      while (!stop && std::chrono::steady_clock::now() < deadline)
        ::syscall(SYS_renameat2, AT_FDCWD, pipe.c_str(), AT_FDCWD, out.c_str(), 2 /* RENAME_EXCHANGE */);
    });
    const Json detail = Finished(api, shop.member, run_id);
    stop = true;
    swapper.join();
    ASSERT_EQ(detail["status"], "success") << detail.dump();
  }
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// A declared artifact far past what a build makes (a sparse file of
// terabytes the step made in no time) is not read to its end: the run
// ends, with the step's other artifact registered and that one not.
TEST_P(PipelineE2E, AnArtifactPastTheBoundIsNotReadToItsEnd) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "huge");
  const uint64_t run_id = StartRun(api, shop, repo_id, "huge", [&](const std::string& f, const std::string& t) { Write(f, t); },
                                   R"(
stages:
  - name: s
    steps:
      - name: make
        command: printf small > small.txt; truncate -s 15T huge.bin
        artifacts:
          paths: [small.txt, huge.bin]
)");
  const Json detail = Finished(api, shop.member, run_id);
  ASSERT_EQ(detail["status"], "success") << detail.dump();
  auto arts = api.Do("GET", "/api/v1/pipeline-runs/" + std::to_string(run_id) + "/artifacts", nullptr, Bearer(shop.member));
  ASSERT_EQ(arts.status, 200) << arts.body;
  ASSERT_EQ(arts.json["data"]["artifacts"].size(), 1u) << arts.body;
  EXPECT_EQ(arts.json["data"]["artifacts"][0]["path"], "small.txt") << arts.body;
  proc.Kill();
}

// A second program (another folder, another port) that starts while a step
// of the first runs changes nothing of that step's temporary folder, nor of
// a folder of the same name another account made.
TEST_P(PipelineE2E, AnotherProgramsStartChangesNoRunningStep) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: the test plants set-id files";
  // One temporary folder for both, as the machine's /tmp is.
  std::string shared = (std::filesystem::temp_directory_path() / "dorvane-e2e-tmp-XXXXXX").string();
  ASSERT_NE(::mkdtemp(shared.data()), nullptr);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  struct removeAfter {
    std::string dir;
    ~removeAfter() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{shared};
  ProgramLaunch launch = Program();
  launch.wrapper = {"/usr/bin/env", "TMPDIR=" + shared};
  auto first = NewProcess();
  auto started = first.Start(launch);
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(first);
  const auto [shop, repo_id] = ShopWithRepo(api, "first");
  const uint64_t run_id = StartRun(api, shop, repo_id, "held", [&](const std::string& f, const std::string& t) { Write(f, t); },
                                   "stages:\n  - name: s\n    steps:\n      - name: held\n        command: "
                                   "'printf %s \"$TMPDIR\" > tmp.txt; exec sleep 638'\n");
  const auto work = first.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(run_id);
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !ReadText(work / "tmp.txt").empty(); }, 20s));
  const std::filesystem::path tmp = ReadText(work / "tmp.txt");
  // What the step keeps there (set up by the test: a step can make no
  // set-id file), and a folder of another account named like the steps'.
  ASSERT_TRUE(tmp.string().starts_with(shared + "/")) << tmp;
  std::string other = shared + "/vantri-cmd-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  for (const auto& dir : {tmp, std::filesystem::path(other)}) {
    std::filesystem::copy_file("/usr/bin/id", dir / "kept");
    ASSERT_EQ(::chmod((dir / "kept").c_str(), 04755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  }
  ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
  auto mode = [](const std::filesystem::path& f) {
    struct stat st{};
    return ::lstat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto second = NewProcess();
  started = second.Start(launch);
  ASSERT_TRUE(started) << ErrorText(started.error());
  for (const auto& dir : {tmp, std::filesystem::path(other)}) {
    EXPECT_EQ(mode(dir), 0750u) << dir;
    EXPECT_EQ(mode(dir / "kept"), 04755u) << dir;
    ::chmod((dir / "kept").c_str(), 0755);
  }
  std::error_code ec;
  std::filesystem::remove_all(other, ec);
  EXPECT_EQ(second.Terminate(20s, SIGTERM), 0) << second.LogTail();
  first.Kill();
}

// A step's System V shared memory and message queue, open to every
// account, are gone once the step has ended.
TEST_P(PipelineE2E, AStepsIpcObjectsEndWithIt) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's processes, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: the step's user is the program's";
  if (!std::filesystem::exists("/usr/bin/ipcmk")) GTEST_SKIP() << "no ipcmk";
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "ipc");
  const auto before = vantri::testing::IpcObjects(65534);
  const uint64_t run_id = StartRun(api, shop, repo_id, "ipc", [&](const std::string& f, const std::string& t) { Write(f, t); },
                                   "stages:\n  - name: s\n    steps:\n      - name: ipc\n        command: "
                                   "'ipcmk -M 4096 -p 0666 && ipcmk -Q -p 0666 && ipcmk -S 1 -p 0666'\n");
  EXPECT_EQ(Finished(api, shop.member, run_id)["status"], "success");
  const auto after = vantri::testing::IpcObjects(65534);
  std::vector<std::string> left;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]);
  for (const std::string& obj : left)
    Shell("ipcrm -" + std::string(obj[1] == 'h' ? "m" : obj[1] == 's' ? "q" : "s") + " " + obj.substr(4));
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

// dorvane run by an ordinary account (as scripts/run gives a user that is
// not root: the signing key and the administrator's password beside its
// folder): its steps run as that account, the owner of all its files. A
// step names them by path and opens, stamps and marks them: the folders
// above it, the configuration, the key files, the database, an earlier
// run's folder and file, its temporary folder and the folder holding it;
// it leaves System V objects open to all and closes the data folder.
// Nothing of it holds, no other account reads the temporary file, a later
// run and the next start still work.
TEST_P(PipelineE2E, AStepOfAnOrdinaryProgramChangesNothingOutsideItsFolders) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's files, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: no ordinary account to run it as";
  constexpr const char* kOrdinary = "4243";
  auto proc = NewProcess();
  const auto base = proc.WorkDir().parent_path();
  std::ofstream(base / ".secret_key") << kKey << "\n";
  std::ofstream(base / ".admin_password") << kAdminPassword << "\n";
  ASSERT_EQ(Shell(std::string("chown -R ") + kOrdinary + ":" + kOrdinary + " '" + base.string() + "' && chmod 0600 '" +
                  (base / ".secret_key").string() + "' '" + (base / ".admin_password").string() + "' && chmod 0700 '" +
                  proc.WorkDir().string() + "' && chmod -R a+rX '" +
                  repo_.string() + "'"),
            "");
  ProgramLaunch launch = Program();
  launch.wrapper = {"/usr/bin/setpriv", std::string("--reuid=") + kOrdinary, std::string("--regid=") + kOrdinary,
                    "--clear-groups", "--"};
  auto started = proc.Start(launch);
  ASSERT_TRUE(started) << ErrorText(started.error());
  // The folder holding the program's temporary folders passable by all,
  // as the machine's /tmp is.
  ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "ordinary");
  auto write = [&](const std::string& f, const std::string& t) {
    Write(f, t);
    ::chmod((repo_ / f).c_str(), 0644);
  };
  const uint64_t first = StartRun(api, shop, repo_id, "first", write,
                                  "stages:\n  - name: s\n    steps:\n      - name: t\n        command: echo mine > mine.txt\n");
  ASSERT_EQ(Finished(api, shop.member, first)["status"], "success");
  const auto work = proc.WorkDir(), data = work / "data", runs = data / "pipeline_artifacts";
  const std::vector<std::filesystem::path> files = {
      base,  work, data, runs, work / "config.yaml", base / ".secret_key", base / ".admin_password",
      data / "dorvane_platform.db", runs / std::to_string(first), runs / std::to_string(first) / "mine.txt"};
  // Modes, and the times of the files the program never writes (it makes
  // entries in the folders and writes the database as it runs).
  auto stats = [&] {
    std::vector<std::pair<mode_t, int64_t>> out;
    for (const auto& f : files) {
      struct stat st{};
      EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
      const bool kept = S_ISREG(st.st_mode) && f != data / "dorvane_platform.db";
      out.emplace_back(st.st_mode, kept ? st.st_mtim.tv_sec : 0);
    }
    return out;
  };
  const auto before = stats();
  const auto ipc_before = vantri::testing::IpcObjects(4243);
  const std::string n = std::to_string(first);
  const uint64_t run_id = StartRun(api, shop, repo_id, "change", write, R"(
stages:
  - name: s
    steps:
      - name: change
        command: |
          chmod 711 ../.. ../../.. ../../../..
          chmod 644 ../../../config.yaml ../../../../.secret_key ../../../../.admin_password
          chmod 666 ../../dorvane_platform.db
          chmod 777 ../)" + n + R"(; chmod 666 ../)" + n + R"(/mine.txt
          touch -d 2001-01-01 ../../../config.yaml ../../../../.secret_key ../)" + n + R"(/mine.txt
          python3 -c 'import os; os.setxattr("../../../config.yaml", "user.planted", b"1")'
          chmod 755 "$TMPDIR/.." "$TMPDIR"; echo temp-secret-5c1 > "$TMPDIR/f"; chmod 644 "$TMPDIR/f"
          ipcmk -M 4096 -p 0666; ipcmk -Q -p 0666; ipcmk -S 1 -p 0666
          chmod 000 ../..
          printf %s "$TMPDIR" > tmp.txt
          exec sleep 645
)");
  const auto step_work = runs / std::to_string(run_id);
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !ReadText(step_work / "tmp.txt").empty(); }, 20s))
      << proc.LogTail();
  const std::string tmp = ReadText(step_work / "tmp.txt");
  EXPECT_EQ(Shell("setpriv --reuid=4242 --regid=4242 --clear-groups cat '" + tmp + "/f'").find("temp-secret-5c1"),
            std::string::npos)
      << "another account read the step's temporary file";
  const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run_id);
  CancelAndWait(api, proc, shop.member, run_id);
  // The step's log, or what the program answered instead.
  Json detail = api.Do("GET", R, nullptr, Bearer(shop.member)).json;
  std::string log = detail.dump();
  if (detail.is_object() && detail["data"].is_object() && detail["data"]["steps"].is_array() &&
      !detail["data"]["steps"].empty()) {
    Json got = api.Do("GET", R + "/logs/" + detail["data"]["steps"][0]["id"].dump(), nullptr, Bearer(shop.member)).json;
    log = got.is_object() && got["data"].is_object() && got["data"]["log"].is_string() ? got["data"]["log"].get<std::string>()
                                                                                      : got.dump();
  }
  const auto after = stats();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first) << files[i] << "\n" << log;
    EXPECT_EQ(after[i].second, before[i].second) << files[i] << "\n" << log;
  }
  char value[8];
  EXPECT_LT(::getxattr((work / "config.yaml").c_str(), "user.planted", value, sizeof value), 0) << log;
  const auto ipc_after = vantri::testing::IpcObjects(4243);
  std::vector<std::string> left;
  std::set_difference(ipc_after.begin(), ipc_after.end(), ipc_before.begin(), ipc_before.end(), std::back_inserter(left));
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]);
  for (const std::string& obj : left)
    Shell("ipcrm -" + std::string(obj[1] == 'h' ? "m" : obj[1] == 's' ? "q" : "s") + " " + obj.substr(4));
  // Whatever the step did, the program goes on: a later run, the next start.
  ::chmod(data.c_str(), before[2].first & 07777);
  const uint64_t later = StartRun(api, shop, repo_id, "later", write,
                                  "stages:\n  - name: s\n    steps:\n      - name: t\n        command: echo fine\n");
  EXPECT_EQ(Finished(api, shop.member, later)["status"], "success");
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  started = proc.Start(launch);
  EXPECT_TRUE(started) << ErrorText(started.error());
  EXPECT_NE(proc.Log().find("只读地看到文件系统"), std::string::npos) << proc.LogTail();
  proc.Kill();
}

// Root without CAP_SYS_ADMIN (a container's usual root) gives steps no IPC
// namespace: two steps run as the command user at once, and the end of the
// one removes nothing of what the other, still running, made; once neither
// runs, nothing either made is left.
TEST_P(PipelineE2E, AStepsEndRemovesNoIpcObjectOfAnotherStillRunning) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the program's processes, not its database";
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: the step's user is the program's";
  if (!std::filesystem::exists("/usr/bin/ipcmk")) GTEST_SKIP() << "no ipcmk";
  constexpr uid_t kUser = 4249;  // no other test's command user
  auto proc = NewProcess();
  ProgramLaunch launch = Program();
  launch.env["DORVANE_COMMAND_USER"] = std::to_string(kUser);
  launch.wrapper = {"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--"};
  auto started = proc.Start(launch);
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const auto [shop, repo_id] = ShopWithRepo(api, "ipc2");
  auto write = [&](const std::string& f, const std::string& t) { Write(f, t); };
  const auto before = vantri::testing::IpcObjects(kUser);
  auto made_since = [&] {
    const auto now = vantri::testing::IpcObjects(kUser);
    std::vector<std::string> made;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(made));
    return made;
  };
  const uint64_t waiting = StartRun(api, shop, repo_id, "waiting", write,
                                    "stages:\n  - name: s\n    steps:\n      - name: t\n        command: exec sleep 646\n");
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !Shell("pgrep -f '^sleep 64[6]'").empty(); }, 20s));
  const uint64_t making = StartRun(api, shop, repo_id, "making", write,
                                   "stages:\n  - name: s\n    steps:\n      - name: t\n        command: 'ipcmk -Q -p 0600 && "
                                   "ipcmk -S 1 -p 0600 && echo made > made.txt; exec sleep 647'\n");
  const auto made_file = proc.WorkDir() / "data" / "pipeline_artifacts" / std::to_string(making) / "made.txt";
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !ReadText(made_file).empty(); }, 20s)) << proc.LogTail();
  const std::vector<std::string> made = made_since();
  EXPECT_EQ(made.size(), 2u);
  CancelAndWait(api, proc, shop.member, waiting);
  EXPECT_EQ(made_since(), made) << "the first step's end removed the second's objects";
  CancelAndWait(api, proc, shop.member, making);
  const std::vector<std::string> left = made_since();
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]) << "\n" << proc.LogTail();
  for (const std::string& obj : left)
    Shell("ipcrm -" + std::string(obj[1] == 'h' ? "m" : obj[1] == 's' ? "q" : "s") + " " + obj.substr(4));
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
}

INSTANTIATE_TEST_SUITE_P(Dialects, PipelineE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::dorvane
