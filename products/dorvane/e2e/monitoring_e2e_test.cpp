// Health checks and configuration over the real dorvane program: an HTTP
// check of a local service that answers 503 and then 200; commands are the
// administrator's; a template renders a repository's YAML byte for byte,
// and python3-yaml reads it back as the same values; a secret decrypts
// before and after its project's key is rotated, its value stays out of
// every audit record (`sqlite3` reads both trails) and the project key is
// stored wrapped (`sqlite3` reads encryption_configs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "products/dorvane/e2e/e2e_program.h"
#include "testing/fake_target.h"
#include "testing/fake_time.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// Fixture that gives each test its own running program on the database of the test's parameter, an
// administrator's token and the project `shop`, whose member and outsider tokens the tests use to
// check who may do what.
class MonitoringConfigE2E : public RepoFolderE2E {
 protected:
  void SetUp() override {
    RepoFolderE2E::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the program
    // would still be launched for a skipped test.
    if (IsSkipped()) return;
    auto started = proc.Start(LaunchOnDB({}));
    // A fatal failure in SetUp keeps the test body from running, so the bodies use `api`, `admin`
    // and `shop` without checking them.
    ASSERT_TRUE(started) << ErrorText(started.error());
    api.emplace(proc);
    admin = api->Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
    shop = NewDeveloperProject(*api, admin, "shop");
  }
  // The token is passed on every call, so each request in a test shows on whose behalf it is made;
  // a null body stands for a request without one.
  Answer Do(const std::string& method, const std::string& path, const Json& body, const std::string& token) {
    return api->Do(method, path, body, Bearer(token));
  }
  bool OnSQLite() const { return GetParam() == db::Dialect::SQLite; }

  // Declared before `api`: members are destroyed in reverse order, so the caller goes before the
  // process it was built from.
  ProgramProcess proc = NewProcess();
  std::optional<Caller> api;
  std::string admin;
  DeveloperProject shop;
};

TEST_P(MonitoringConfigE2E, AnHTTPCheckFollowsItsService) {
  vantri::testing::FakeTarget target;
  ASSERT_TRUE(target.Start());
  target.SetStatus(503);
  const std::string& dev = shop.member;
  auto made = Do("POST", shop.path + "/health-checks",
                 {{"name", "web"}, {"check_type", "http"}, {"unhealthy_threshold", 2},
                  {"check_config", {{"url", target.URL("/healthz")}, {"expect_status", 200}}}},
                 dev);
  ASSERT_EQ(made.status, 201) << made.body;
  const uint64_t id = made.json["data"]["id"];
  const std::string check = "/api/v1/health-checks/" + std::to_string(id);

  // One probe: what the service is told to answer, then the status, code and error text the probe
  // must report.
  struct Step {
    int service_status;
    std::string status;
    int64_t code;
    std::string error;
  };
  // With an unhealthy_threshold of 2, the first 503 is one failure of two and gives "degraded",
  // the second reaches the threshold and gives "unhealthy", and a single 200 brings the check back
  // to "healthy" with no error text. The rows depend on the failures before them, so their order
  // matters.
  const std::vector<Step> steps = {{503, "degraded", 503, "状态码不符: 期望 200, 实际 503"},
                                   {503, "unhealthy", 503, "状态码不符: 期望 200, 实际 503"},
                                   {200, "healthy", 200, ""}};
  for (const auto& s : steps) {
    target.SetStatus(s.service_status);
    // Probed as the administrator, because the member's own probe is refused with 403 further
    // down.
    auto r = Do("POST", check + "/probe", nullptr, admin);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["data"]["status"], s.status);
    EXPECT_EQ(r.json["data"]["status_code"], s.code);
    EXPECT_EQ(r.json["data"]["error_message"], s.error);
  }
  // Three steps, three requests: a retry inside a probe would raise the count.
  EXPECT_EQ(target.Hits(), 3);
  auto status = Do("GET", shop.path + "/health-status?environment_id=1", nullptr, dev);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json["data"]["items"][0]["last_status"], "healthy");
  // Three results exist by now and two are asked for. Newest first gives "healthy", then
  // "unhealthy"; oldest first would begin with "degraded".
  auto results = Do("GET", check + "/results?limit=2", nullptr, dev);
  ASSERT_EQ(results.json["data"].size(), 2u);
  EXPECT_EQ(results.json["data"][0]["status"], "healthy") << "newest first";

  // The developer may not probe (monitoring:execute), nor name a command.
  EXPECT_EQ(Do("POST", check + "/probe", nullptr, dev).status, 403);
  // The same member created the http check above with 201, so what is refused here is the exec
  // type and not the creation of checks.
  auto exec = Do("POST", shop.path + "/health-checks",
                 {{"name", "cmd"}, {"check_type", "exec"}, {"check_config", {{"command", "id"}}}}, dev);
  EXPECT_EQ(exec.status, 403) << exec.body;
  EXPECT_EQ(Do("GET", check, nullptr, shop.outsider).status, 403);
  EXPECT_EQ(Do("GET", shop.path + "/dashboards", nullptr, dev).json["data"].size(), 2u);
}

// An administrator's exec check reads nothing of the program either: it
// exits 9 when any attempt shows a byte, and tries to copy the
// configuration out.
TEST_P(MonitoringConfigE2E, AnExecCheckReadsNothingOfTheProgram) {
  // The process id in the name keeps a file of another run from being taken for a leak of this
  // one.
  const auto outside = std::filesystem::temp_directory_path() / ("dorvane-exec-leak-" + std::to_string(proc.Pid()));
  // The readers' stdout goes to `grep -q .`, which succeeds on any character and so leads to exit
  // 9; error messages are dropped and do not count. The final `exit 0` hides whether `cp` worked,
  // so the copy is judged by the existence of the file below, not by the check's status.
  const std::string command =
      "{ cat ../../config.yaml; cat ../../../config.yaml; cat /proc/$PPID/environ; ls ../; ls ../../..; } 2>/dev/null"
      " | grep -q . && exit 9; cp ../../../config.yaml " + outside.string() + " 2>/dev/null; exit 0";
  auto made = Do("POST", shop.path + "/health-checks",
                 {{"name", "probe"}, {"check_type", "exec"}, {"check_config", {{"command", command}}}}, admin);
  ASSERT_EQ(made.status, 201) << made.body;
  auto r = Do("POST", "/api/v1/health-checks/" + made.json["data"]["id"].dump() + "/probe", nullptr, admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["data"]["status"], "healthy") << r.body;
  EXPECT_EQ(r.json["data"]["error_message"], "") << r.body;
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The overload with an error code does not throw, so tidying up cannot end the test with an
  // exception.
  std::error_code ec;
  std::filesystem::remove(outside, ec);
}

TEST_P(MonitoringConfigE2E, ATemplateRendersInOurYAMLAndReadsBack) {
  // Unquoted, a YAML 1.1 reader may take off, yes, N and y for booleans and 007 for the number 7,
  // and the colon in the note would break the mapping. item10 stands before item9 to show the
  // sorting, and the two variables use both spellings, `${NAME}` and `$NAME`.
  Write("app/base.yaml",
        "service: web\nreplicas: 3\nflags: {debug: 'off', legacy: 'yes', answer: 'N'}\nimage: reg/app:${PROJECT_ID}\n"
        "env: $ENVIRONMENT\nzip: '007'\nports: [80, 443]\nnote: \"a: b\"\nitem10: x\nitem9: y\n");
  auto repo = Do("POST", shop.path + "/git-repos", {{"name", "cfg"}, {"url", repo_.string()}}, admin);
  ASSERT_EQ(repo.status, 201) << repo.body;
  auto env = Do("POST", shop.path + "/environments", {{"name", "prod"}, {"type", "edge"}}, admin);
  ASSERT_EQ(env.status, 201) << env.body;
  const uint64_t env_id = env.json["data"]["id"];
  // The id is the last part of the path: one ending in "/7" gives "7".
  const std::string project_id = shop.path.substr(shop.path.rfind('/') + 1);

  auto blank = Do("POST", shop.path + "/config-templates", {{"name", "  "}}, shop.member);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["message"], "name 不能为空");
  // No type is sent, so the "raw_yaml" checked below is the default. The schema requires
  // `service`, which base.yaml has.
  auto tpl = Do("POST", shop.path + "/config-templates",
                {{"name", "app"}, {"git_repo_id", repo.json["data"]["id"]}, {"git_path", "app"},
                 {"schema", {{"required", {"service"}}}}},
                shop.member);
  ASSERT_EQ(tpl.status, 201) << tpl.body;
  EXPECT_EQ(tpl.json["data"]["type"], "raw_yaml");
  const std::string path = "/api/v1/config-templates/" + std::to_string(tpl.json["data"]["id"].get<uint64_t>());

  EXPECT_EQ(Do("POST", path + "/render", nullptr, admin).json["message"], "environment_id 查询参数不能为空");
  auto r = Do("POST", path + "/render?environment_id=" + std::to_string(env_id), nullptr, admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string yaml = r.json["data"]["rendered"];
  // Keys come out sorted at both levels, with digits compared as numbers: item9 before item10.
  // Texts that could be read as another type get double quotes, while the real numbers in `ports`
  // and `replicas` stay bare.
  const std::string want =
      "env: prod\n"
      "flags:\n"
      "    answer: \"N\"\n"
      "    debug: \"off\"\n"
      "    legacy: \"yes\"\n"
      "image: reg/app:" + project_id + "\n"
      "item9: \"y\"\n"
      "item10: x\n"
      "note: \"a: b\"\n"
      "ports:\n"
      "    - 80\n"
      "    - 443\n"
      "replicas: 3\n"
      "service: web\n"
      "zip: \"007\"\n";
  EXPECT_EQ(yaml, want);
  // A YAML 1.1 reader takes every text for a text.
  const std::filesystem::path file = repo_ / "rendered.yaml";
  // The temporary stream is closed at the end of this statement, so python3 finds the whole file.
  std::ofstream(file) << yaml;
  // Only the values are compared here: Python's sort_keys goes character by character and puts
  // item10 before item9, unlike the rendered text.
  EXPECT_EQ(Shell("python3 -c 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1])), "
                  "sort_keys=True))' " + file.string()),
            "{\"env\": \"prod\", \"flags\": {\"answer\": \"N\", \"debug\": \"off\", \"legacy\": \"yes\"}, "
            "\"image\": \"reg/app:" + project_id + "\", \"item10\": \"x\", \"item9\": \"y\", \"note\": \"a: b\", "
            "\"ports\": [80, 443], \"replicas\": 3, \"service\": \"web\", \"zip\": \"007\"}\n");

  // The same environment on both sides must give an empty array, not null.
  auto diff = Do("POST", path + "/diff?env_a=" + std::to_string(env_id) + "&env_b=" + std::to_string(env_id),
                 nullptr, admin);
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(diff.json["data"]["diff"], Json::array());
  EXPECT_EQ(Do("POST", path + "/diff?env_a=1", nullptr, admin).json["message"], "env_a 与 env_b 查询参数不能为空");
  EXPECT_EQ(Do("GET", path, nullptr, shop.outsider).status, 403);
}

TEST_P(MonitoringConfigE2E, SecretsSurviveRotationAndStayOutOfTheRecords) {
  // Two marks to search for: "hunter2" finds the start of the value, and a run of v's finds a
  // piece cut from its middle.
  const std::string value = "hunter2-" + std::string(3000, 'v');
  EXPECT_EQ(Do("POST", shop.path + "/secrets", {{"name", " "}, {"plaintext", "x"}}, shop.member).json["message"],
            "name 不能为空");
  auto made = Do("POST", shop.path + "/secrets", {{"name", "db"}, {"plaintext", value}, {"description", "main db"}},
                 shop.member);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["data"]["created_by"], "dev1");
  EXPECT_EQ(made.json["data"]["key_id"], "proj-" + shop.path.substr(shop.path.rfind('/') + 1));
  EXPECT_EQ(made.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(made.body.find("AES256"), std::string::npos);
  const std::string secret = "/api/v1/secrets/" + std::to_string(made.json["data"]["id"].get<uint64_t>());

  auto before = Do("POST", secret + "/decrypt", nullptr, admin);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json["data"]["plaintext"], value);
  // One secret is rotated, since the one with the blank name was refused above.
  auto batch = Do("POST", shop.path + "/secrets/rotate-batch", nullptr, admin);
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.json["data"]["rotated"], 1);
  EXPECT_EQ(batch.json["data"]["failures"], Json::array());
  // The changed key id shows that the rotation took place; the decrypted text is the same either
  // way and would not reveal a rotation that did nothing.
  auto meta = Do("GET", secret, nullptr, shop.member);
  EXPECT_TRUE(meta.json["data"]["key_id"].get<std::string>().find("-rot-") != std::string::npos) << meta.body;
  auto after = Do("POST", secret + "/decrypt", nullptr, admin);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json["data"]["plaintext"], value);
  auto sealed = Do("GET", secret + "/sealed-yaml", nullptr, shop.member);
  EXPECT_EQ(sealed.json["data"]["filename"], "sealed-secret.yaml");
  EXPECT_EQ(sealed.json["data"]["content"].get<std::string>().find("hunter2"), std::string::npos);
  // The one decrypt that fails, and so the source of the single "denied" row expected in the event
  // trail below.
  auto missing = Do("POST", "/api/v1/secrets/999999/decrypt", nullptr, admin);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["message"], "secret not found: 999999");
  auto settings = Do("GET", shop.path + "/encryption-config", nullptr, shop.member);
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.json["data"]["provider"], "aes256_gcm");
  EXPECT_FALSE(settings.json["data"].contains("key_material"));

  // What follows reads the database file with `sqlite3`; on PostgreSQL the test ends with the
  // answers over HTTP.
  if (!OnSQLite()) return;
  // The request trail keeps the create body with the value masked.
  std::string body;
  // Polled, as the row may come after the answer to its request. The 201 in the query leaves out
  // the refused request with the blank name, which went to the same path.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    body = SQLite(proc, "SELECT request_body FROM dorvane_audit_logs WHERE method = 'POST' AND path = '" + shop.path +
                            "/secrets' AND status_code = 201");
    return !body.empty();
  }));
  EXPECT_NE(body.find("\"plaintext\":\"***\""), std::string::npos) << body;
  EXPECT_EQ(SQLite(proc, "SELECT COUNT(*) FROM dorvane_audit_logs WHERE request_body LIKE '%hunter2%' "
                         "OR request_body LIKE '%vvvvvvvv%'"),
            "0\n");
  // The audit queue's writers run side by side, so rows are not stored in
  // the order of their events: the four events are compared as a set.
  const std::string want =
      "CONFIG_SECRET_DECRYPT|denied\nCONFIG_SECRET_DECRYPT|success\nCONFIG_SECRET_DECRYPT|success\n"
      "CONFIG_SECRET_ROTATE_BATCH|success\n";
  // Two tables differ by one letter: dorvane_audit_logs holds the requests, dorvane_audit_log the
  // events. The query sorts the rows as `want` is written, and its prefix match lets any further
  // CONFIG_SECRET event break the equality.
  std::string events;
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    events = SQLite(proc, "SELECT event_type, result FROM dorvane_audit_log WHERE event_type LIKE 'CONFIG_SECRET%' "
                          "ORDER BY event_type, result");
    return events == want;
  })) << events;
  EXPECT_EQ(SQLite(proc, "SELECT COUNT(*) FROM dorvane_audit_log WHERE action_details LIKE '%hunter2%'"), "0\n");
  // The project key is kept wrapped, never as its 44 Base64 characters.
  const std::string key = SQLite(proc, "SELECT provider, length(key_material) FROM encryption_configs");
  EXPECT_EQ(key, "aes256_gcm|80\n");
  EXPECT_EQ(SQLite(proc, "SELECT created_by FROM secrets"), "dev1\n");
}

// Started with its clock an hour ahead (a wrong hardware clock at boot),
// then again on the right clock: the 30 s probe loop goes on probing at
// once, not an hour later, and says why it claimed again.
TEST(MonitoringClockE2E, AProbeLoopStartedAnHourAheadProbesOnOnTheRightClock) {
  auto ahead = vantri::testing::FakeTimeEnv("+1h");
  if (!ahead) {
    // In CI a missing library is a failure, so the test cannot drop out unnoticed; elsewhere it is
    // skipped.
    if (vantri::testing::InCI()) FAIL() << "no libfaketime (scripts/install-deps installs faketime)";
    GTEST_SKIP() << "no libfaketime (scripts/install-deps installs faketime)";
  }
  vantri::testing::FakeTarget target;
  ASSERT_TRUE(target.Start());
  // The same process object is started twice, so that the second start meets what the first one
  // stored while its clock was ahead.
  auto proc = NewProcess();
  auto started = proc.Start(Launch(*ahead));
  ASSERT_TRUE(started) << ErrorText(started.error());
  {
    // The caller and its token serve the first start only. After the restart no request is made,
    // so a hit can come only from the program's own loop.
    Caller api(proc);
    const std::string admin = api.Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
    auto made = api.Do("POST", NewDeveloperProject(api, admin, "shop").path + "/health-checks",
                       {{"name", "web"}, {"check_type", "http"}, {"check_config", {{"url", target.URL("/healthz")}}}},
                       Bearer(admin));
    ASSERT_EQ(made.status, 201) << made.body;
  }
  // The wait spans two periods of the 30 s loop. A hit shows that the loop has claimed the check
  // on the clock that is ahead, which the second start depends on.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return target.Hits() >= 1; }, 60s)) << proc.LogTail();
  ASSERT_EQ(proc.Terminate(20s), 0) << proc.LogTail();

  // Read after the first program has ended, so that a late probe of its own cannot pass for one of
  // the second start.
  const int before = target.Hits();
  started = proc.Start(Launch());
  ASSERT_TRUE(started) << ErrorText(started.error());
  // A loop that waited for the stored time to come round would stay idle for about an hour, far
  // past these 60 s.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return target.Hits() > before; }, 60s)) << proc.LogTail();
  EXPECT_NE(proc.Log().find("调度认领的时刻超前于当前时钟"), std::string::npos) << proc.LogTail();
  EXPECT_EQ(proc.Terminate(20s), 0) << proc.LogTail();
}

// Each TEST_P of the fixture runs once per database; the clock test is a plain TEST and runs once,
// outside this list.
INSTANTIATE_TEST_SUITE_P(Dialects, MonitoringConfigE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::dorvane
