// The real pellory program, started in a temp folder and driven over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/crypto/openssl_cli_test_util.h"
#include "platform/crypto/sm2.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/at_once.h"
#include "testing/poll.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

#ifndef PELLORY_BINARY
#error "PELLORY_BINARY must name the pellory program"
#endif

namespace vantri::pellory::e2e {
namespace {

using namespace std::chrono_literals;

// Shared by the environment of each normal run and by the config.yaml of the two-instance tests,
// so both instances there work under one key.
constexpr const char* kSecretKey = "e2e-pellory-signing-key-0123456789abcdef";
// Handed to the program through DEFAULT_ADMIN_PASSWORD and used again for each administrator
// sign-in, so the two uses must stay the same string.
constexpr const char* kAdminPassword = "e2e-Admin-pass-5521";
// Compared whole with link_result, so a change of the program's wording, spaces and brackets
// included, fails the payment tests.
constexpr const char* kDelivered = "已送达 HCC 地面站（PRIMARY）";

// The environment of every run: a strong key, a known administrator
// password and a database address nothing answers on, so that the program
// keeps to its SQLite file.
std::map<std::string, std::string> baseEnv() {
  // Returned by value: a test may change its own copy, as the one with the weak key does, without
  // touching other runs.
  return {{"SECRET_KEY", kSecretKey},
          {"DEFAULT_ADMIN_PASSWORD", kAdminPassword},
          {"DB_HOST", "127.0.0.1"},
          {"DB_PORT", "1"}};
}

// Builds a fresh description per call, so a test can point binary at another file and leave the
// other tests alone. The listening and lost-port lines are texts from the program's own log and
// have to follow it when they change there.
testing::ProgramInfo info() {
  return {.name = "pellory",
          .binary = PELLORY_BINARY,
          .listening_line = "Pellory server listening",
          .ready_path = "/health",
          .lost_port_line = "Server failed"};
}

// What a call gave back. status stays 0 when no response arrived, and body stays null when the
// response is not JSON, while text keeps the raw bytes for failure messages and for searches.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// A small client for one running program. The base address is fixed at construction, so a test
// that restarts the program builds a new Api from the new BaseURL. Tests call one Api from several
// threads at once; Call changes no member, and each call has its own request and reply.
class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)) {}

  // Sends one request and waits for the answer. A transport error is recorded as a test failure
  // and comes back as status 0, so the caller's own status check fails too. HTTP error codes are
  // no failure here: the caller judges them.
  Reply Call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
             const std::string& token = "") const {
    http::Request req{.method = method, .url = base_ + path};
    if (body) {
      // A Json string is sent as its bare text, without the quotes JSON would add; other values
      // are serialised. The content type is JSON in both cases.
      req.body = body->is_string() ? body->get<std::string>() : json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    // An empty token means no Authorization header at all, which is how the 401 case is produced.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Reply out;
    auto res = client_->Do(ctx::Background(), req);
    if (!res) {
      // ADD_FAILURE and not ASSERT: the fatal macros return without a value and do not compile in
      // a function that returns a Reply.
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    // A body that does not parse is not a failure in itself. The caller sees a null body and can
    // still print text.
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }

  // Signs in and returns the access token, or "" after recording a failure if the status is not
  // 200. The test goes on after that, so callers that depend on the token check that it is not
  // empty.
  std::string Login(const std::string& user, const std::string& password) const {
    auto r = Call("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.text;
    // The token lies at the top level of the sign-in answer, not under "data" as in most other
    // answers.
    return r.status == 200 ? r.body["token"].get<std::string>() : "";
  }

 private:
  std::string base_;
  // One client serves the whole life of the Api. The connect limit is much shorter than the total
  // one, so a dead address shows within seconds while a slow route such as the demonstration run
  // may take up to a minute.
  std::shared_ptr<http::Client> client_ =
      std::make_shared<http::Client>(http::ClientOptions{.timeout = 60s, .connect_timeout = 5s});
};

// A complete payment request for the given id. The amount is decimal text in whole units:
// "1250.00" comes back as 125000 in the pacs view. Other than the ids derived from msg_id the
// fields are constant, so tests that need two differing versions of a payment change amount_cents.
Json paymentBody(const std::string& msg_id) {
  return Json{{"msg_id", msg_id},           {"end_to_end_id", "E2E-" + msg_id},
              {"ccy", "eur"},               {"amount_cents", "1250.00"},
              {"dbtr_name", "Corvine Aerospace"}, {"dbtr_acct", "QX-CN-0001-BJ"},
              {"cdtr_name", "Halvorn Operations"}, {"cdtr_acct", "QX-FR-0003-PAR"}};
}

// Runs a shell command; its exit status and its standard output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  // Only standard output is captured; a caller that wants error text adds 2>&1 to the command. The
  // status is -1 if the shell could not be started or did not exit normally, for example when a
  // signal ended it.
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  // Appends by byte count, so zero bytes in the output survive. The loop ends at end of file or on
  // a read error.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not an exit code: on Linux an exit
  // with 1 arrives as 256 and WEXITSTATUS turns it back into 1. Reading to the end first lets the
  // command finish its writing.
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Makes one shell word of any text by wrapping it in single quotes. A quote inside closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `pellory <mode>` in the working folder with the base environment.
std::pair<int, std::string> RunMode(const std::filesystem::path& work, const std::string& mode) {
  // env -i clears the test's own environment, so a variable set on the machine cannot change the
  // result. The cd matters because the mode has to find the files that the stopped server left in
  // its folder.
  std::string cmd = "cd " + Quoted(work.string()) + " && env -i PATH=/usr/bin:/bin";
  for (const auto& [k, v] : baseEnv()) cmd += " " + k + "=" + Quoted(v);
  // Standard error is dropped so that the output can be parsed as one JSON document. mode goes in
  // unquoted and must be a plain word.
  return Shell(cmd + " " + Quoted(PELLORY_BINARY) + " " + mode + " 2>/dev/null");
}

// Gives each test its own program process with an administrator already signed in. GoogleTest
// builds a new fixture object per test, so payments and accounts counted in one test do not come
// from another.
class PelloryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // running program.
    ASSERT_TRUE(proc_.Start({.env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true}))
        << proc_.LogTail();
    api_ = std::make_unique<Api>(proc_.BaseURL());
    admin_ = api_->Login("admin", kAdminPassword);
    // Login records its failure without stopping, so this check is what keeps a test from running
    // with an empty token.
    ASSERT_FALSE(admin_.empty());
  }
  void TearDown() override {
    // The program's log is printed only for a failed test, where it is often the one clue to what
    // happened inside the other process.
    if (HasFailure()) std::cerr << proc_.LogTail() << "\n";
  }

  // Makes, or replaces, a payment as the administrator. Status checks are left to the caller.
  Reply Pay(const std::string& msg_id) { return api_->Call("POST", "/api/v1/payments", paymentBody(msg_id), admin_); }

  testing::ProgramProcess proc_{info()};
  std::unique_ptr<Api> api_;
  // The administrator's access token from SetUp. A test that restarts the program and goes on
  // making payments signs in again and replaces it.
  std::string admin_;
};

TEST(PelloryStart, RefusesWeakKeysAndUnknownModes) {
  // One refused start. exit also selects the expected message: 1 for a refused key, 2 for an
  // unknown subcommand. Cases with exit 2 need at least one argument because its text is looked up
  // in the log. "RUN" shows that upper case is not accepted as a mode name.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{}, {}, 1},                                               // no key
      {{{"SECRET_KEY", "0123456789abcde"}}, {}, 1},              // 15 bytes
      {{{"SECRET_KEY", ""}, {"PELLORY_DEMO", "true"}}, {}, 1},   // demo switch not exactly "1"
      {{{"SECRET_KEY", ""}, {"PELLORY_DEMO", " 1"}}, {}, 1},
      {{{"SECRET_KEY", kSecretKey}}, {"RUN"}, 2},
      {{{"SECRET_KEY", kSecretKey}}, {"--help"}, 2},
  };
  for (const auto& tc : cases) {
    testing::ProgramProcess proc(info());
    // Starts from the case's own variables and not from baseEnv, which would supply a strong key
    // and hide the refusal.
    auto env = tc.env;
    env["DB_HOST"] = "127.0.0.1";
    env["DB_PORT"] = "1";
    // No wait for readiness: the start only spawns.
    ASSERT_TRUE(proc.Start({.args = tc.args, .env = env, .port_env = "PELLORY_PORT", .ready_limit = 0ms}));
    // The program has to end by itself within 20 s; one that started serving despite the bad input
    // would fail here.
    EXPECT_EQ(proc.WaitExit(20s), tc.exit) << proc.LogTail();
    if (tc.exit == 1) {
      EXPECT_NE(proc.Log().find("SECRET_KEY 缺失或为弱值，拒绝启动"), std::string::npos) << proc.LogTail();
    } else {
      // The message quotes the argument as given, for example "RUN" with its capitals.
      EXPECT_NE(proc.Log().find("未知子命令 \"" + tc.args[0] + "\""), std::string::npos) << proc.LogTail();
    }
  }
}

// The environment holds no SECRET_KEY at all, and the switch is exactly "1". Together with the
// refused values "true" and " 1" this fixes both sides of the rule.
TEST(PelloryStart, DemoSwitchStartsWithTheBuiltInKey) {
  testing::ProgramProcess proc(info());
  ASSERT_TRUE(proc.Start({.env = {{"PELLORY_DEMO", "1"}, {"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
                          .port_env = "PELLORY_PORT",
                          .retry_lost_port = true}))
      << proc.LogTail();
  EXPECT_NE(proc.Log().find("演示模式（PELLORY_DEMO=1）使用弱 SECRET_KEY 启动"), std::string::npos);
  // Running in demonstration mode must not change how the program stops: a requested end still
  // gives status 0.
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

// The children of a process, from /proc.
std::vector<pid_t> Children(pid_t pid) {
  // Linux lists here the children started by one thread, in this path the main one. A child
  // started from another thread would not appear.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  // Reads the ids, separated by blanks, until extraction fails. If the process is gone the file
  // does not open and the result is empty, not an error.
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// The supervisor restarts a crashed child and, on a stop signal, ends the
// child and itself with exit 0.
TEST(PelloryService, RestartsACrashedChildAndStopsCleanly) {
  testing::ProgramProcess proc(info());
  ASSERT_TRUE(proc.Start({.args = {"service"}, .env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true}))
      << proc.LogTail();
  auto first = Children(proc.Pid());
  // Exactly one child is expected, and first[0] below is only valid because of this check.
  ASSERT_EQ(first.size(), 1u) << proc.LogTail();
  ::kill(first[0], SIGKILL);
  Api api(proc.BaseURL());
  std::vector<pid_t> next;
  // Waits up to 100 times 100 ms, about 10 s, which leaves room for the 2 s pause before a
  // restart. The list may be empty during the pause or still show the killed child, so both cases
  // keep the loop going.
  for (int i = 0; i < 100 && (next.empty() || next[0] == first[0]); ++i) {
    std::this_thread::sleep_for(100ms);
    next = Children(proc.Pid());
  }
  ASSERT_EQ(next.size(), 1u) << proc.LogTail();
  // Needed beside the size check: the loop also ends when its time is up, and then the old id
  // could still be there.
  EXPECT_NE(next[0], first[0]);
  bool up = false;
  // A second wait, since the new process exists before it answers requests.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    // Uses its own client and not Api::Call, which would record a test failure for each refused
    // connection while the child is still starting. The short limits keep one hanging try from
    // using up the wait.
    http::Client probe(http::ClientOptions{.timeout = 2s, .connect_timeout = 1s});
    auto r = probe.Do(ctx::Background(), {.method = "GET", .url = proc.BaseURL() + "/health"});
    up = r && r->status == 200;
  }
  EXPECT_TRUE(up) << proc.LogTail();
  EXPECT_NE(proc.Log().find("子进程异常退出，2 秒后重启"), std::string::npos);
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so this also requires that the ended child was reaped.
  EXPECT_NE(::kill(next[0], 0), 0);  // the child is gone too
}

// A process that runs and is no zombie.
bool Running(pid_t pid) {
  // The file reads "id (name) state ...", and the name may itself hold blanks and brackets, so the
  // search is for the last ')'. The state letter stands two places after it: for "42 (a) b) Z" the
  // last bracket is at index 8 and index 10 holds Z, so the result is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  // A process that is gone gives an empty text, rfind finds nothing and the result is false. The
  // length check keeps a cut-off text from being read past its end.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A supervisor killed with SIGKILL takes its child with it, so no orphan
// keeps serving on the port.
TEST(PelloryService, TheChildEndsWithAKilledSupervisor) {
  testing::ProgramProcess proc(info());
  ASSERT_TRUE(proc.Start({.args = {"service"}, .env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true}))
      << proc.LogTail();
  auto children = Children(proc.Pid());
  ASSERT_EQ(children.size(), 1u) << proc.LogTail();
  const pid_t child = children[0];
  // Proves that the child was alive before the kill; without it the check below could pass for a
  // child that had ended earlier.
  ASSERT_TRUE(Running(child));
  ::kill(proc.Pid(), SIGKILL);
  // Polls, because the child ends a little later than its supervisor. Running is used and not kill
  // with signal 0, since an orphan that has ended may stay a zombie for a while and would still
  // seem to exist.
  EXPECT_TRUE(testing::Eventually([&] { return !Running(child); }, 20s)) << proc.LogTail();
  // Cleans up after a failed check, so that the leftover child does not keep running after the
  // test.
  if (Running(child)) ::kill(child, SIGKILL);
}

// A child that cannot be executed (here: the program file is gone after the
// first child's crash) ends the supervisor with status 1 instead of a
// restart every 2 s.
TEST(PelloryService, AChildThatCannotBeExecutedEndsWithStatusOne) {
  // The process id in the name keeps test programs running side by side out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("pellory-gone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "pellory";
  // Works on a copy because the test deletes the executable; the real program file is still needed
  // by the other tests.
  std::filesystem::copy_file(PELLORY_BINARY, copy, std::filesystem::copy_options::overwrite_existing);
  testing::ProgramInfo gone = info();
  gone.binary = copy.string();
  testing::ProgramProcess proc(gone);
  auto env = baseEnv();
  env["SECRET_KEY"] = "weak";  // each child refuses to start and exits 1
  // With the weak key no child ever listens, so a wait for readiness could not succeed; the start
  // only spawns.
  ASSERT_TRUE(proc.Start({.args = {"service"}, .env = env, .port_env = "PELLORY_PORT", .ready_limit = 0ms}));
  // This log line shows that the first child has run and failed. Deleting the file before that
  // would test a failed first start and not a failed restart.
  EXPECT_TRUE(testing::Eventually([&] { return proc.Log().find("子进程异常退出，2 秒后重启") != std::string::npos; },
                                  20s))
      << proc.LogTail();
  // The supervisor itself keeps running, since Linux holds the content of a running executable
  // after its name is removed. Only the next start of a child needs the path and fails.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(proc.WaitExit(20s), 1) << proc.LogTail();
  EXPECT_NE(proc.Log().find("启动子进程失败"), std::string::npos) << proc.LogTail();
}

// A child that ends cleanly (the shutdown route) ends the supervisor too.
TEST(PelloryService, CleanChildExitEndsTheSupervisor) {
  testing::ProgramProcess proc(info());
  ASSERT_TRUE(proc.Start({.args = {"service"}, .env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true}))
      << proc.LogTail();
  Api api(proc.BaseURL());
  const std::string token = api.Login("admin", kAdminPassword);
  // The request is answered by the child, while the exit awaited below is that of the supervisor,
  // the process that proc started.
  ASSERT_EQ(api.Call("POST", "/api/v1/admin/shutdown", std::nullopt, token).status, 200);
  EXPECT_EQ(proc.WaitExit(20s), 0) << proc.LogTail();
  EXPECT_NE(proc.Log().find("子进程正常退出，监管器退出"), std::string::npos) << proc.LogTail();
}

// Walks one ordinary user through the routes: a valid token of too low a role gives 403, no token
// at all gives 401.
TEST_F(PelloryE2E, SignInAndTheAdministratorTier) {
  auto reg = api_->Call("POST", "/api/v1/auth/register", Json{{"username", "clerk"}, {"password", "clerk-pass-1"}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  const std::string clerk = api_->Login("clerk", "clerk-pass-1");
  auto me = api_->Call("GET", "/api/v1/auth/me", std::nullopt, clerk);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["username"], "clerk");

  auto refused = api_->Call("GET", "/api/v1/admin/accounts", std::nullopt, clerk);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, (Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}}));
  // The same token that was just refused works here, so the 403 above is about the role and not
  // about the token.
  EXPECT_EQ(api_->Call("GET", "/api/v1/payments", std::nullopt, clerk).status, 200);
  EXPECT_EQ(api_->Call("GET", "/api/v1/payments").status, 401);
  // Marking a receipt stands in for the master station: not for a clerk.
  auto paid = api_->Call("POST", "/api/v1/payments", paymentBody("MSG-CLERK-1"), clerk);
  ASSERT_EQ(paid.status, 201) << paid.text;
  // The clerk made this payment, so owning it is not enough to register its receipt.
  EXPECT_EQ(api_->Call("POST", "/api/v1/payments/MSG-CLERK-1/ack", Json{{"status", "ACCP"}}, clerk).status, 403);
  EXPECT_EQ(api_->Call("POST", "/api/v1/admin/shutdown", std::nullopt, clerk).status, 403);
}

// Each refresh token is exchanged once, survives a restart, and ends with
// the sign-out.
TEST_F(PelloryE2E, RefreshSessions) {
  // Calls the route directly because Login returns only the access token and this test needs the
  // refresh token.
  auto login = api_->Call("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}});
  ASSERT_EQ(login.status, 200) << login.text;
  const std::string first = login.body["refresh_token"];
  // Reaches api_ through the fixture at each call, so after the restart it talks to the new Api
  // without being rebuilt. No access token is sent: the refresh token alone has to do.
  auto refresh = [&](const std::string& token) {
    return api_->Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", token}});
  };
  auto next = refresh(first);
  ASSERT_EQ(next.status, 200) << next.text;
  const std::string second = next.body["refresh_token"];
  EXPECT_EQ(next.body["username"], "admin");
  // The access token from the exchange must carry the administrator role, not merely be valid.
  EXPECT_EQ(api_->Call("GET", "/api/v1/admin/accounts", std::nullopt, next.body["token"].get<std::string>()).status,
            200);
  // The first token was used up by the exchange above, so a second use is refused although its
  // successor is still good.
  auto reused = refresh(first);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, (Json{{"code", "AUTH_ERROR"}, {"error", "refresh token 已吊销"}}));

  // second is left unused before the stop. That it works after the start shows that the session
  // was read back from storage and not from memory.
  ASSERT_EQ(proc_.Terminate(), 0);
  ASSERT_TRUE(proc_.Start({.env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true}))
      << proc_.LogTail();
  // The address is asked for again after the start, since a start may end up on another port.
  api_ = std::make_unique<Api>(proc_.BaseURL());
  auto after = refresh(second);
  ASSERT_EQ(after.status, 200) << after.text;
  const std::string third = after.body["refresh_token"];

  // Signing out needs both tokens: the access token in the header says who asks, the refresh token
  // in the body says which session ends.
  auto out = api_->Call("POST", "/api/v1/auth/logout", Json{{"refresh_token", third}},
                        after.body["token"].get<std::string>());
  EXPECT_EQ(out.body, (Json{{"code", 0}, {"data", {{"revoked", true}}}})) << out.text;
  auto ended = refresh(third);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body["error"], "refresh token 已吊销");
}

// Type and currency are sent in lower case and come back in upper case, while the balance returns
// as the same decimal text.
TEST_F(PelloryE2E, OpensAccounts) {
  auto r = api_->Call("POST", "/api/v1/admin/accounts",
                      Json{{"id", "ACC-E2E-1"}, {"owner", "E2E"}, {"type", "external"}, {"currency", "usd"},
                           {"balance", "250.00"}},
                      admin_);
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["data"]["type"], "EXTERNAL");
  EXPECT_EQ(r.body["data"]["currency"], "USD");
  EXPECT_EQ(r.body["data"]["balance"], "250.00");
  // A taken id is refused with 409, and the message names the id.
  auto dup = api_->Call("POST", "/api/v1/admin/accounts", Json{{"id", "ACC-E2E-1"}, {"currency", "USD"}}, admin_);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body["error"], "开户失败: 账户已存在: ACC-E2E-1");
  auto list = api_->Call("GET", "/api/v1/admin/accounts", std::nullopt, admin_);
  ASSERT_EQ(list.status, 200);
  // Five accounts exist from the start and one was opened here; the refused duplicate must not add
  // a seventh.
  EXPECT_EQ(list.body["data"].size(), 6u);
}

TEST_F(PelloryE2E, PaymentStatusAndReceipt) {
  auto created = Pay("MSG-E2E-1");
  ASSERT_EQ(created.status, 201) << created.text;
  const Json& view = created.body["data"];
  EXPECT_EQ(view["status"], "SENT");
  EXPECT_EQ(view["reason"], "");
  EXPECT_EQ(view["link_result"], kDelivered);
  // "1250.00" in the request is 1250 times 100, so the message carries the integer 125000.
  EXPECT_EQ(view["pacs"]["Amount"], 125000);
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(view["hash_hex"].get<std::string>().size(), 64u);

  auto got = api_->Call("GET", "/api/v1/payments/MSG-E2E-1", std::nullopt, admin_);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"]["status"], "SENT");
  // link_result describes one delivery or receipt and is part of those answers only; a later read
  // does not carry it.
  EXPECT_FALSE(got.body["data"].contains("link_result"));

  // Blanks and lower case are accepted: " accp " counts as ACCP.
  auto ack = api_->Call("POST", "/api/v1/payments/MSG-E2E-1/ack", Json{{"status", " accp "}}, admin_);
  ASSERT_EQ(ack.status, 200) << ack.text;
  EXPECT_EQ(ack.body["data"]["status"], "ACKED");
  EXPECT_EQ(ack.body["data"]["reason"], "HCC 回执接受（ACCP）");
  EXPECT_EQ(ack.body["data"]["link_result"], "HCC 回执已登记");
  // A receipt counts once. Even the same status sent again is refused, now that the payment is
  // ACKED.
  EXPECT_EQ(api_->Call("POST", "/api/v1/payments/MSG-E2E-1/ack", Json{{"status", "ACCP"}}, admin_).status, 422);
  EXPECT_EQ(api_->Call("GET", "/api/v1/payments/NOPE", std::nullopt, admin_).status, 404);
}

// A payment's stored row as the program wrote it: status, hash and reason.
std::map<std::string, std::string> StoredPayments(const std::filesystem::path& work) {
  // Reads the SQLite file directly and maps each id to "status hash reason", the form the tests
  // build from the program's answers. Callers wait for the program to exit first, so that its last
  // writes are in the file. If opening or reading fails, the failure is recorded and the empty map
  // makes each comparison fail as well.
  std::map<std::string, std::string> out;
  auto db = db::Database::Open("sqlite://" + (work / "data/pellory_platform.db").string());
  EXPECT_TRUE(db);
  if (!db) return out;
  auto rows = db->Query(ctx::Background(), "SELECT id, status, hash_hex, reason FROM payments");
  EXPECT_TRUE(rows);
  if (!rows) return out;
  for (const auto& row : *rows)
    out[std::string(row.Text(0))] =
        std::string(row.Text(1)) + " " + std::string(row.Text(2)) + " " + std::string(row.Text(3));
  return out;
}

// Writes of one payment are ordered: whatever two requests do to it at once
// (its owner replacing it twice, a replacement beside an administrator's
// receipt), the stored row is the payment the program holds and last
// answered, and so it stays after the program has stopped.
TEST_F(PelloryE2E, ConcurrentChangesOfOnePaymentLeaveItsRowAsAnswered) {
  constexpr int kTries = 30;
  std::map<std::string, std::string> held;
  // Must keep the field order and the single blanks used by StoredPayments, since the two texts
  // are compared as they are.
  auto view = [](const Json& v) {
    return v["status"].get<std::string>() + " " + v["hash_hex"].get<std::string>() + " " +
           v["reason"].get<std::string>();
  };
  // Differing amounts make the two requests real alternatives; with equal bodies a row from the
  // wrong one could not be noticed.
  auto replacement = [](const std::string& id, const char* amount) {
    Json body = paymentBody(id);
    body["amount_cents"] = amount;
    return body;
  };
  for (int i = 0; i < kTries; ++i) {
    // Two replacements of one payment by its owner.
    const std::string twice = "MSG-TWICE-" + std::to_string(i);
    ASSERT_EQ(Pay(twice).status, 201);
    // The callback gets 0 or 1 and runs on both at once. Either order is allowed, and both
    // requests must be accepted because the same user owns the payment.
    testing::AtOnce(2, [&](int k) {
      auto r = api_->Call("POST", "/api/v1/payments", replacement(twice, k == 0 ? "11.00" : "22.00"), admin_);
      EXPECT_EQ(r.status, 201) << r.text;
    });
    // A replacement beside the receipt of the payment it replaces.
    const std::string acked = "MSG-ACKED-" + std::to_string(i);
    ASSERT_EQ(Pay(acked).status, 201);
    testing::AtOnce(2, [&](int k) {
      if (k == 0) {
        auto r = api_->Call("POST", "/api/v1/payments", replacement(acked, "33.00"), admin_);
        EXPECT_EQ(r.status, 201) << r.text;
      } else {
        auto r = api_->Call("POST", "/api/v1/payments/" + acked + "/ack", Json{{"status", "ACCP"}}, admin_);
        // The receipt may be accepted or refused, depending on how the two meet. The test does not
        // fix the winner, only that memory and row agree afterwards.
        EXPECT_TRUE(r.status == 200 || r.status == 422) << r.text;
      }
    });
    // Asked after both requests were answered, so this is the settled state that the row has to
    // match.
    for (const auto& id : {twice, acked}) {
      auto got = api_->Call("GET", "/api/v1/payments/" + id, std::nullopt, admin_);
      ASSERT_EQ(got.status, 200) << got.text;
      held[id] = view(got.body["data"]);
    }
  }
  ASSERT_EQ(api_->Call("POST", "/api/v1/admin/shutdown", std::nullopt, admin_).status, 200);
  // The file is read only after the exit. A late write that overtook the right one would show up
  // here.
  ASSERT_EQ(proc_.WaitExit(20s), 0) << proc_.LogTail();
  const auto stored = StoredPayments(proc_.WorkDir());
  // Counts the differences and goes on, so one run shows how many of the 60 payments (30 rounds,
  // two each) are wrong.
  int differ = 0;
  for (const auto& [id, answered] : held) {
    auto it = stored.find(id);
    if (it == stored.end() || it->second != answered) {
      ++differ;
      ADD_FAILURE() << id << ": held " << answered << ", stored " << (it == stored.end() ? "nothing" : it->second);
    }
  }
  EXPECT_EQ(differ, 0) << "of " << held.size();
}

// After a restart the program holds none of the stored payments: two
// replacements of one and a receipt of it sent at once still leave its row
// as the program answered last.
TEST_F(PelloryE2E, ChangesOfAPaymentStoredBeforeARestartLeaveItsRowAsAnswered) {
  constexpr int kTries = 15;
  // The payments are all made before the stop, so that the changes below meet payments known only
  // from the database.
  for (int i = 0; i < kTries; ++i) ASSERT_EQ(Pay("MSG-KEPT-" + std::to_string(i)).status, 201);
  ASSERT_EQ(api_->Call("POST", "/api/v1/admin/shutdown", std::nullopt, admin_).status, 200);
  ASSERT_EQ(proc_.WaitExit(20s), 0) << proc_.LogTail();
  ASSERT_TRUE(proc_.Start({.env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true})) << proc_.LogTail();
  api_ = std::make_unique<Api>(proc_.BaseURL());
  // Signs in to the new process, since the payments below are made with this token.
  admin_ = api_->Login("admin", kAdminPassword);
  std::map<std::string, std::string> held;
  for (int i = 0; i < kTries; ++i) {
    const std::string id = "MSG-KEPT-" + std::to_string(i);
    // Three requests at once: 0 and 1 replace the payment with differing amounts, 2 sends a
    // rejecting receipt.
    testing::AtOnce(3, [&](int k) {
      if (k < 2) {
        Json body = paymentBody(id);
        body["amount_cents"] = k == 0 ? "11.00" : "22.00";
        auto r = api_->Call("POST", "/api/v1/payments", body, admin_);
        EXPECT_EQ(r.status, 201) << r.text;
      } else {
        auto r = api_->Call("POST", "/api/v1/payments/" + id + "/ack", Json{{"status", "RJCT"}}, admin_);
        // 404 is accepted as well here, unlike in the test without a restart. Only the agreement
        // of answer and row is judged.
        EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 422) << r.text;
      }
    });
    auto got = api_->Call("GET", "/api/v1/payments/" + id, std::nullopt, admin_);
    ASSERT_EQ(got.status, 200) << got.text;
    const Json& v = got.body["data"];
    // The same "status hash reason" text as StoredPayments builds.
    held[id] = v["status"].get<std::string>() + " " + v["hash_hex"].get<std::string>() + " " +
               v["reason"].get<std::string>();
  }
  ASSERT_EQ(api_->Call("POST", "/api/v1/admin/shutdown", std::nullopt, admin_).status, 200);
  ASSERT_EQ(proc_.WaitExit(20s), 0) << proc_.LogTail();
  const auto stored = StoredPayments(proc_.WorkDir());
  for (const auto& [id, answered] : held) {
    auto it = stored.find(id);
    EXPECT_TRUE(it != stored.end() && it->second == answered)
        << id << ": held " << answered << ", stored " << (it == stored.end() ? "nothing" : it->second);
  }
}

// Two instances of the program on one PostgreSQL database.
class PelloryInstancesE2E : public ::testing::Test {
 protected:
  // Starts both instances on one fresh database and signs in on each. Without PostgreSQL the tests
  // fail in CI and are skipped elsewhere, so a missing database cannot pass unnoticed in CI. FAIL
  // and GTEST_SKIP both return from SetUp at once.
  void SetUp() override {
    auto pg = vantri::testing::PostgresDB();
    if (!pg) {
      if (vantri::testing::InCI()) FAIL() << ErrorText(pg.error());
      GTEST_SKIP() << ErrorText(pg.error());
    }
    pg_.emplace(std::move(*pg));
    // Copied into a string that the prepare step captures by value, so it does not depend on the
    // lifetime of pg_.
    const std::string url = pg_->url();
    // One after the other: the first one migrates and seeds the database.
    for (auto* p : {&a_, &b_}) {
      ASSERT_TRUE(p->Start({.env = baseEnv(),
                            .port_env = "PELLORY_PORT",
                            .prepare = [url](const std::filesystem::path& work, int) -> Status {
                              // The stream is a temporary: it is flushed and closed at the end of
                              // this statement, so the file is complete before the step returns.
                              // The database comes from this file, while the environment still
                              // names the address nothing answers on.
                              std::ofstream(work / "config.yaml", std::ios::trunc)
                                  << "security:\n  secret_key: \"" << kSecretKey << "\"\ndatabase:\n  database_url: \""
                                  << url << "\"\n";
                              return {};
                            },
                            .retry_lost_port = true}))
          << p->LogTail();
      // Without this check an instance that fell back to its own SQLite file would go unnoticed,
      // and the tests would compare two unrelated stores.
      ASSERT_NE(p->Log().find("Pellory platform database connected"), std::string::npos) << p->LogTail();
    }
    api_a_ = std::make_unique<Api>(a_.BaseURL());
    api_b_ = std::make_unique<Api>(b_.BaseURL());
    admin_a_ = api_a_->Login("admin", kAdminPassword);
    admin_b_ = api_b_->Login("admin", kAdminPassword);
    // Both tokens must be present; one failed sign-in is enough to stop.
    ASSERT_FALSE(admin_a_.empty() || admin_b_.empty());
  }
  void TearDown() override {
    if (HasFailure())
      for (auto* p : {&a_, &b_}) std::cerr << p->LogTail() << "\n";
  }

  // A request to the first instance as its administrator; OnB does the same on the second.
  Reply OnA(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return api_a_->Call(method, path, body, admin_a_);
  }
  Reply OnB(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return api_b_->Call(method, path, body, admin_b_);
  }
  // The stored row's status and reason.
  std::string Stored(const std::string& id) {
    // Asks the database over the test's own connection, so the answer does not depend on what
    // either instance holds in memory. An error or an absent row gives a text in angle brackets,
    // and a NULL column gives "?", neither of which equals an expected state.
    auto row = pg_->db().QueryRow(ctx::Background(), "SELECT status, reason FROM payments WHERE id = ?", {id});
    if (!row) return "<" + ErrorText(row.error()) + ">";
    return std::string(db::ToText((*row)[0]).value_or("?")) + " " + std::string(db::ToText((*row)[1]).value_or("?"));
  }
  // Gives "status reason" as Stored does, so the two can be compared directly. An empty reason
  // leaves a blank at the end: "SENT ".
  static std::string Seen(const Json& view) {
    return view.value("status", std::string("?")) + " " + view.value("reason", std::string("?"));
  }
  // The payment as the instance's list shows it.
  static std::string Listed(const Reply& list, const std::string& id) {
    // A linear search for the id. An absent payment gives a marker text, so a comparison fails
    // with a readable message.
    for (const auto& v : list.body["data"])
      if (v.value("id", std::string()) == id) return Seen(v);
    return "<not listed>";
  }

  // Declared before the two processes and therefore destroyed after them, as members go in reverse
  // order: the database outlives its users.
  std::optional<vantri::testing::TestDB> pg_;
  // The two descriptions differ in name alone, which keeps the instances apart.
  testing::ProgramProcess a_{{.name = "pellory-a",
                              .binary = PELLORY_BINARY,
                              .listening_line = "Pellory server listening",
                              .ready_path = "/health",
                              .lost_port_line = "Server failed"}};
  testing::ProgramProcess b_{{.name = "pellory-b",
                              .binary = PELLORY_BINARY,
                              .listening_line = "Pellory server listening",
                              .ready_path = "/health",
                              .lost_port_line = "Server failed"}};
  std::unique_ptr<Api> api_a_, api_b_;
  std::string admin_a_, admin_b_;
};

// A payment made on one instance and acknowledged on the other: both answer
// the stored state, and a contradicting receipt is refused on either.
TEST_F(PelloryInstancesE2E, AReceiptRegisteredOnOneInstanceHoldsOnTheOther) {
  // Made on the first instance and acknowledged on the second, so the first can know of the
  // receipt only through the shared row.
  auto made = OnA("POST", "/api/v1/payments", paymentBody("MSG-TWO-1"));
  ASSERT_EQ(made.status, 201) << made.text;
  ASSERT_EQ(made.body["data"]["status"], "SENT");
  auto acked = OnB("POST", "/api/v1/payments/MSG-TWO-1/ack", Json{{"status", "ACCP"}});
  ASSERT_EQ(acked.status, 200) << acked.text;
  ASSERT_EQ(acked.body["data"]["status"], "ACKED");
  const std::string want = "ACKED HCC 回执接受（ACCP）";
  ASSERT_EQ(Stored("MSG-TWO-1"), want);

  // The first instance saw the payment as SENT and took no part in the receipt; an answer from its
  // own memory would be out of date here.
  auto read = OnA("GET", "/api/v1/payments/MSG-TWO-1");
  ASSERT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(Seen(read.body["data"]), want);
  EXPECT_EQ(Listed(OnA("GET", "/api/v1/payments"), "MSG-TWO-1"), want);
  // Sends the contradicting receipt to both, the one that registered the first receipt and the one
  // that did not.
  for (bool on_a : {true, false}) {
    const std::string path = "/api/v1/payments/MSG-TWO-1/ack";
    auto late = on_a ? OnA("POST", path, Json{{"status", "RJCT"}}) : OnB("POST", path, Json{{"status", "RJCT"}});
    EXPECT_EQ(late.status, 422) << late.text;
    // The message names the stored state and the refused one: RJCT would lead to REJECTED.
    EXPECT_EQ(late.body.value("error", std::string()), "gac: 非法支付状态转换: ACKED → REJECTED") << late.text;
  }
  // A refused receipt must leave no trace, neither in the row nor in what the instances answer.
  EXPECT_EQ(Stored("MSG-TWO-1"), want);
  EXPECT_EQ(Seen(OnA("GET", "/api/v1/payments/MSG-TWO-1").body["data"]), want);
  EXPECT_EQ(Listed(OnA("GET", "/api/v1/payments"), "MSG-TWO-1"), want);
  EXPECT_EQ(Seen(OnB("GET", "/api/v1/payments/MSG-TWO-1").body["data"]), want);
}

// Contradicting receipts sent to both instances at once: one is registered,
// the other refused, and every answer afterwards is the stored one.
TEST_F(PelloryInstancesE2E, RacingReceiptsOnTwoInstancesRegisterOne) {
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; ++i) {
    const std::string id = "MSG-RACE-" + std::to_string(i);
    ASSERT_EQ(OnA("POST", "/api/v1/payments", paymentBody(id)).status, 201);
    // The callbacks run on separate threads and share registered and answered, so both are changed
    // under this lock.
    std::mutex mu;
    int registered = 0;
    std::string answered;
    testing::AtOnce(2, [&](int k) {
      auto r = k == 0 ? OnA("POST", "/api/v1/payments/" + id + "/ack", Json{{"status", "ACCP"}})
                      : OnB("POST", "/api/v1/payments/" + id + "/ack", Json{{"status", "RJCT"}});
      // Taken after the answer has arrived. Locking before the request would send the two receipts
      // one after the other and remove the race.
      std::lock_guard lock(mu);
      if (r.status == 200) {
        ++registered;
        answered = Seen(r.body["data"]);
      } else {
        EXPECT_EQ(r.status, 422) << r.text;
      }
    });
    // Two successes would mean that one receipt overwrote the other, none that both were refused.
    ASSERT_EQ(registered, 1) << id;
    // The winner's own answer is the measure: the row, both reads and the list must repeat it.
    EXPECT_EQ(Stored(id), answered) << id;
    EXPECT_EQ(Seen(OnA("GET", "/api/v1/payments/" + id).body["data"]), answered) << id;
    EXPECT_EQ(Seen(OnB("GET", "/api/v1/payments/" + id).body["data"]), answered) << id;
    EXPECT_EQ(Listed(OnA("GET", "/api/v1/payments"), id), answered) << id;
  }
}

// Two users make a payment under one MsgID at once, one on each instance:
// one of them gets it, the other 409, and the stored row is the winner's.
TEST_F(PelloryInstancesE2E, OneMsgIDTakenOnTwoInstancesAtOnceGoesToOneUser) {
  std::string token[2];
  for (int k = 0; k < 2; ++k) {
    const std::string name = "teller" + std::to_string(k);
    // Both users register on the first instance, and the second one then signs in on the other,
    // which works only because the accounts are in the shared database.
    auto reg = api_a_->Call("POST", "/api/v1/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
    ASSERT_EQ(reg.status, 201) << reg.text;
    token[k] = (k == 0 ? api_a_ : api_b_)->Login(name, name + "-pass-1");
    ASSERT_FALSE(token[k].empty());
  }
  constexpr int kTries = 15;
  for (int i = 0; i < kTries; ++i) {
    const std::string id = "MSG-TAKEN-" + std::to_string(i);
    std::mutex mu;
    int made = 0;
    std::string winner;
    testing::AtOnce(2, [&](int k) {
      auto r = (k == 0 ? api_a_ : api_b_)->Call("POST", "/api/v1/payments", paymentBody(id), token[k]);
      // Guards made and winner, and is again taken only after the answer, so the requests still
      // race.
      std::lock_guard lock(mu);
      if (r.status == 201) {
        ++made;
        winner = "teller" + std::to_string(k);
      } else {
        EXPECT_EQ(r.status, 409) << r.text;
      }
    });
    // Also makes winner valid for the checks below, since it is set only by a 201.
    ASSERT_EQ(made, 1) << id;
    // Follows created_by to the user's name, so the check is on who owns the row and not merely on
    // its existence.
    auto owner = pg_->db().QueryRow(ctx::Background(),
                                    "SELECT u.username FROM payments p JOIN users u ON u.id = p.created_by WHERE p.id = ?",
                                    {id});
    ASSERT_TRUE(owner) << ErrorText(owner.error());
    EXPECT_EQ(db::ToText((*owner)[0]).value_or("?"), winner) << id;
    for (int k = 0; k < 2; ++k) {
      auto read = (k == 0 ? api_a_ : api_b_)->Call("GET", "/api/v1/payments/" + id, std::nullopt, token[k]);
      // The loser gets 404 and not 403: for a user who does not own it, the payment reads as if it
      // did not exist.
      EXPECT_EQ(read.status, winner == "teller" + std::to_string(k) ? 200 : 404) << id << " " << read.text;
    }
  }
}

// Lists follow the rows as reads do: a payment made on one instance is
// listed on the other, as its row holds it (a receipt registered on the
// lister included), newest first, and a user's list on either instance
// holds that user's payments alone.
TEST_F(PelloryInstancesE2E, APaymentMadeOnOneInstanceIsListedOnBoth) {
  auto reg = api_a_->Call("POST", "/api/v1/auth/register", Json{{"username", "lister"}, {"password", "lister-pass-1"}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  // Issued by the first instance but used on both below; the instances run with the same signing
  // key.
  const std::string user = api_a_->Login("lister", "lister-pass-1");
  ASSERT_FALSE(user.empty());
  ASSERT_EQ(OnA("POST", "/api/v1/payments", paymentBody("MSG-LIST-A")).status, 201);
  ASSERT_EQ(OnB("POST", "/api/v1/payments", paymentBody("MSG-LIST-B")).status, 201);
  ASSERT_EQ(api_a_->Call("POST", "/api/v1/payments", paymentBody("MSG-LIST-U"), user).status, 201);
  // Registered on the instance that did not make the payment, so the first one's list is right
  // only if it follows the row.
  ASSERT_EQ(OnB("POST", "/api/v1/payments/MSG-LIST-A/ack", Json{{"status", "ACCP"}}).status, 200);
  // Keeps the order of the answer, since the test checks the sequence as well as the content.
  auto ids = [](const Reply& list) {
    std::vector<std::string> out;
    for (const auto& v : list.body["data"]) out.push_back(v.value("id", std::string()));
    return out;
  };
  for (bool on_a : {true, false}) {
    SCOPED_TRACE(on_a ? "listed on a" : "listed on b");
    auto list = on_a ? OnA("GET", "/api/v1/payments") : OnB("GET", "/api/v1/payments");
    ASSERT_EQ(list.status, 200) << list.text;
    // The payments were made in the order A, B, U, so newest first is U, B, A. The receipt for A
    // came last and must not move it to the front.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"MSG-LIST-U", "MSG-LIST-B", "MSG-LIST-A"})) << list.text;
    EXPECT_EQ(Listed(list, "MSG-LIST-A"), "ACKED HCC 回执接受（ACCP）");
    // The blank at the end belongs to the empty reason.
    EXPECT_EQ(Listed(list, "MSG-LIST-B"), "SENT ");
    auto own = (on_a ? api_a_ : api_b_)->Call("GET", "/api/v1/payments", std::nullopt, user);
    ASSERT_EQ(own.status, 200) << own.text;
    // The administrator's two payments must not appear here, on either instance.
    EXPECT_EQ(ids(own), std::vector<std::string>{"MSG-LIST-U"}) << own.text;
  }
}

// The inbox holds 64 frames: the receiver keeps it flowing.
TEST_F(PelloryE2E, HundredPaymentsInARowAreAllDelivered) {
  // 100 payments exceed the 64 places, so without a receiver that empties the inbox a later one
  // could not be delivered. Each answer is checked in turn, and the loop stops at the first that
  // is not.
  for (int i = 1; i <= 100; ++i) {
    auto r = Pay("MSG-RUN-" + std::to_string(i));
    ASSERT_EQ(r.status, 201) << i << ": " << r.text;
    ASSERT_EQ(r.body["data"]["link_result"], kDelivered) << i;
    ASSERT_EQ(r.body["data"]["status"], "SENT") << i;
  }
  auto list = api_->Call("GET", "/api/v1/payments", std::nullopt, admin_);
  // The program started without payments, so the list holds these 100 and nothing else.
  EXPECT_EQ(list.body["data"].size(), 100u);
}

// Frames cached while the link is down survive a rebuild of the gateway and
// are delivered when the link comes back.
TEST_F(PelloryE2E, CachedPaymentsSurviveAGatewayRebuild) {
  // Takes the link down first, so that the payments below have to be cached.
  auto off = api_->Call("POST", "/api/v1/network/link/PRIMARY/offline", Json{{"offline", true}}, admin_);
  ASSERT_EQ(off.status, 200) << off.text;
  for (int i = 1; i <= 3; ++i) {
    auto r = Pay("MSG-OFF-" + std::to_string(i));
    ASSERT_EQ(r.status, 201);
    // A cached payment still counts as SENT; only the reason tells that its frame is waiting.
    EXPECT_EQ(r.body["data"]["status"], "SENT");
    EXPECT_EQ(r.body["data"]["reason"], "链路离线，帧已缓存待补发");
  }
  // An empty object changes no setting but still rebuilds the gateway.
  auto cfg = api_->Call("POST", "/api/v1/network/config", Json::object(), admin_);
  ASSERT_EQ(cfg.status, 200) << cfg.text;
  auto topo = api_->Call("GET", "/api/v1/network/topology", std::nullopt, admin_);
  ASSERT_EQ(topo.status, 200);
  // Both the offline mark and the three frames must have passed from the old gateway to the new
  // one.
  EXPECT_EQ(topo.body["data"]["areas"]["PRIMARY"], (Json{{"offline", true}, {"pending", 3}}));
  EXPECT_EQ(topo.body["data"]["snapshot"]["sats"].size(), 6u);

  auto on = api_->Call("POST", "/api/v1/network/link/PRIMARY/offline", Json{{"offline", false}}, admin_);
  ASSERT_EQ(on.status, 200);
  // pending is already 0 in this answer, so the three frames have been sent on by the time the
  // route returns.
  EXPECT_EQ(on.body["data"], (Json{{"dest_area", "PRIMARY"}, {"offline", false}, {"pending", 0}}));
  // A new payment goes straight through again, which shows that the link works beyond emptying its
  // cache.
  EXPECT_EQ(Pay("MSG-OFF-AFTER").body["data"]["link_result"], kDelivered);
}

// Sent without a body, so the amounts and the score below come from the program's defaults.
TEST_F(PelloryE2E, OneClickDemonstrationDefaults) {
  auto r = api_->Call("POST", "/api/v1/demo/run", std::nullopt, admin_);
  ASSERT_EQ(r.status, 200) << r.text;
  const Json& d = r.body["data"];
  EXPECT_EQ(d["success"], true) << r.text;
  EXPECT_EQ(d["amount_cents"], "5000000000");
  // The steps are read by index from 0, so steps[3] is the fourth. Stopping here on a wrong count
  // keeps the lines below from reading steps that are not there.
  ASSERT_EQ(d["steps"].size(), 10u);
  EXPECT_EQ(d["steps"][3]["data"]["link_down"], true);
  EXPECT_EQ(d["steps"][3]["data"]["pending_cached"], 1);
  EXPECT_EQ(d["steps"][6]["data"]["score"], 65);
  // Repeats the score of 65 in words, so the text and the data field have to change together.
  EXPECT_EQ(d["steps"][6]["detail"], "风控决策=MEDIUM（评分 65），HCC 人工复核后放行");
  EXPECT_EQ(d["steps"][7]["data"]["fee"], "5000.00");
  EXPECT_EQ(d["steps"][7]["data"]["debit_after"], "9995000.00");
  EXPECT_EQ(d["steps"][9]["data"]["payment_status"], "ACKED");
  auto status = api_->Call("GET", "/api/v1/demo/status", std::nullopt, admin_);
  EXPECT_EQ(status.body["data"]["demo_id"], d["demo_id"]);
  // Audit rows are written by background writers: wait for the row.
  Reply audit;
  vantri::testing::Eventually([&] {
    audit = api_->Call("GET", "/api/v1/admin/audit?event_type=pellory.demo.run", std::nullopt, admin_);
    // An error status also ends the wait, so a failing route is reported at once by the check
    // below and not after the time runs out.
    return audit.status != 200 || !audit.body["data"].empty();
  });
  ASSERT_EQ(audit.status, 200);
  ASSERT_EQ(audit.body["data"].size(), 1u) << audit.text;
}

// 16 settlements at once, each on the books of its own demonstration run,
// alongside 16 payments: every book balances and the server's own stays
// as seeded.
TEST_F(PelloryE2E, LedgerBalancedAfterConcurrentTransfers) {
  // Sized before the threads start. Each callback writes only its own element, so no lock is
  // needed.
  std::vector<Reply> runs(16), pays(16);
  // Even numbers start a demonstration, odd ones a payment, and i / 2 gives the place: 6 fills
  // runs[3] and 7 fills pays[3], so 0 to 31 fill both lists from 0 to 15. Adding i gives each run
  // an amount of its own.
  vantri::testing::AtOnce(32, [&](int i) {
    if (i % 2 == 0)
      runs[i / 2] = api_->Call("POST", "/api/v1/demo/run", Json{{"amount_cents", std::to_string(100000 + i)}}, admin_);
    else
      pays[i / 2] = Pay("MSG-PAR-" + std::to_string(i));
  });
  for (const auto& r : runs) {
    ASSERT_EQ(r.status, 200) << r.text;
    const Json& d = r.body["data"];
    ASSERT_EQ(d["success"], true) << r.text;
    EXPECT_EQ(d["steps"][8]["data"]["balanced"], true);
    // Compares the two sums directly, so the test does not rest on the program's own verdict
    // alone.
    EXPECT_EQ(d["steps"][8]["data"]["debit"], d["steps"][8]["data"]["credit"]);
  }
  for (const auto& p : pays) EXPECT_EQ(p.status, 201) << p.text;
  auto balance = api_->Call("POST", "/api/v1/admin/balance/validate", std::nullopt, admin_);
  EXPECT_EQ(balance.body["data"]["balanced"], true) << balance.text;
  auto recon = api_->Call("GET", "/api/v1/admin/reconciliation", std::nullopt, admin_);
  EXPECT_EQ(recon.body["data"]["balanced"], true) << recon.text;
  EXPECT_EQ(recon.body["data"]["mismatch_count"], 0);
  // The server's own journal stays empty, since the runs post to their separate books.
  EXPECT_EQ(api_->Call("GET", "/api/v1/admin/journal", std::nullopt, admin_).body["data"], Json::array());
  Reply audit;
  vantri::testing::Eventually([&] {
    audit = api_->Call("GET", "/api/v1/admin/audit?event_type=pellory.demo.run&limit=100", std::nullopt, admin_);
    return audit.status != 200 || audit.body["data"].size() >= 16;
  });
  // The wait ends at 16 or more and the limit of 100 leaves room for extras, so this exact count
  // would also catch a run recorded twice.
  EXPECT_EQ(audit.body["data"].size(), 16u) << audit.text;
}

// The seed never resets a stored account, and an opened account's row stays.
TEST_F(PelloryE2E, RestartKeepsBalances) {
  // Opens an account that is not part of the seed, to see that its row outlives the restart.
  ASSERT_EQ(api_->Call("POST", "/api/v1/admin/accounts",
                       Json{{"id", "ACC-KEEP"}, {"currency", "EUR"}, {"balance", "12.34"}}, admin_)
                .status,
            201);
  auto stop = api_->Call("POST", "/api/v1/admin/shutdown", std::nullopt, admin_);
  ASSERT_EQ(stop.status, 200);
  ASSERT_EQ(proc_.WaitExit(20s), 0) << proc_.LogTail();
  {
    // Opened only after the program has exited, and closed at the end of this block, before the
    // program starts again on the same file.
    auto db = db::Database::Open("sqlite://" + (proc_.WorkDir() / "data/pellory_platform.db").string());
    ASSERT_TRUE(db);
    // Gives a seeded account a balance that the seed would not produce, so a reset at the next
    // start would show.
    ASSERT_TRUE(db->Exec(ctx::Background(), "UPDATE accounts SET balance = 4242 WHERE id = 'QX-CN-0001-BJ'"));
  }
  ASSERT_TRUE(proc_.Start({.env = baseEnv(), .port_env = "PELLORY_PORT", .retry_lost_port = true}))
      << proc_.LogTail();
  // This start is only there to run the seed over the changed rows; the server then stops so that
  // the backup is taken from the file at rest.
  ASSERT_EQ(proc_.Terminate(), 0);
  auto [code, out] = RunMode(proc_.WorkDir(), "backup");
  ASSERT_EQ(code, 0) << out;
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc) << out;
  std::map<std::string, std::int64_t> balances;
  // The backup holds integers in hundredths, so "12.34" from above appears as 1234. An account
  // absent from the backup would read as 0 below and fail each comparison.
  for (const auto& a : (*doc)["accounts"]) balances[a["id"].get<std::string>()] = a["balance"].get<std::int64_t>();
  EXPECT_EQ(balances["QX-CN-0001-BJ"], 4242);
  EXPECT_EQ(balances["ACC-KEEP"], 1234);
  EXPECT_EQ(balances["GL-NET"], -100000000);
  EXPECT_EQ((*doc)["product"], "vantri-action-pellory");
}

TEST_F(PelloryE2E, MessageDocumentsPassXmllint) {
  // A non-zero result means that the shell does not find the tool. As with PostgreSQL, CI must
  // fail while a developer's machine may skip.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    if (vantri::testing::InCI()) FAIL() << "xmllint is not installed";
    GTEST_SKIP() << "xmllint is not installed";
  }
  Json pacs = paymentBody("MSG-XML-1");
  pacs["msg_type"] = "aero.pacs.001";
  // Holds &, <, > and quotes, the characters that break a document if they are written without
  // escaping.
  pacs["rmt_inf"] = "R&D <launch> \"fee\"";
  pacs["aero"] = Json{{"mssn_id", "M-1"}, {"svc_type", "launch"}};
  std::vector<Json> requests{pacs, Json{{"msg_type", "pacs.002"}, {"orgnl_msg_id", "MSG-XML-1"}, {"tx_sts", "ACCP"},
                                         {"desc", "<ok> & done"}}};
  // The list above already holds a copy, so this change makes a further request and leaves the
  // first one as aero.pacs.001.
  pacs["msg_type"] = "pacs.008";
  requests.push_back(pacs);
  crypto::testutil::TempDir dir;
  for (const auto& req : requests) {
    auto r = api_->Call("POST", "/api/v1/messages/generate", req, admin_);
    ASSERT_EQ(r.status, 200) << r.text;
    const std::string file = dir.Write("doc.xml", r.body["data"]["content"].get<std::string>());
    // Without a schema xmllint checks only that the document is well formed. Its messages go to
    // standard error, hence the 2>&1 that brings them into the failure text.
    auto [code, out] = Shell("xmllint --noout " + Quoted(file) + " 2>&1");
    EXPECT_EQ(code, 0) << req["msg_type"] << ": " << out;
  }
}

TEST_F(PelloryE2E, OpensslVerifiesTheSignRoute) {
  VT_REQUIRE_OPENSSL();
  auto kp = crypto::GenerateSM2KeyPair();
  ASSERT_TRUE(kp);
  // The blanks at both ends matter: if the route trimmed the text before signing, the signature
  // would not fit the file checked below.
  const std::string content = "  pacs.008 text, blanks kept  ";
  auto r = api_->Call("POST", "/api/v1/messages/sign", Json{{"content", content}, {"priv_key_hex", kp->PrivateKeyHex}},
                      admin_);
  ASSERT_EQ(r.status, 200) << r.text;
  crypto::testutil::TempDir dir;
  // openssl reads the public key as a DER file, so the fixed leading bytes are put before the
  // key's own hex digits.
  auto der = crypto::DecodeHex("3059301306072a8648ce3d020106082a811ccf5501822d034200" + kp->PublicKeyHex);
  ASSERT_TRUE(der);
  const std::string pub = dir.Write("pub.der", *der);
  const std::string in = dir.Write("data", content);
  auto sig = crypto::DecodeHex(r.body["data"]["signature"].get<std::string>());
  ASSERT_TRUE(sig);
  const std::string sig_file = dir.Write("sig", *sig);
  // An independent check: openssl takes the raw text, computes the SM3 digest itself and verifies
  // the signature. The distid goes into that digest, so it must be the identifier the program
  // signs with.
  auto v = crypto::testutil::OpenSSL("pkeyutl -verify -pubin -keyform DER -inkey '" + pub + "' -rawin -digest sm3 -in '" +
                                     in + "' -sigfile '" + sig_file + "' -pkeyopt distid:1234567812345678");
  EXPECT_EQ(v.status, 0) << v.output;
  // The record keeps the signature, never the key.
  auto rec = api_->Call("GET", "/api/v1/messages/" + r.body["data"]["record_id"].get<std::string>(), std::nullopt,
                        admin_);
  EXPECT_EQ(rec.body["data"]["signature"], r.body["data"]["signature"]);
  EXPECT_EQ(rec.text.find(kp->PrivateKeyHex), std::string::npos);
  // The log is searched too, since a request written there in full would give the key away.
  EXPECT_EQ(proc_.Log().find(kp->PrivateKeyHex), std::string::npos);
}

TEST_F(PelloryE2E, HealthModeReportsThreeItems) {
  // The server is stopped first, so the mode reports on the folder by itself and not with the help
  // of a running instance.
  ASSERT_EQ(proc_.Terminate(), 0);
  auto [code, out] = RunMode(proc_.WorkDir(), "health");
  EXPECT_EQ(code, 0) << out;
  auto report = json::Parse(out);
  ASSERT_TRUE(report) << out;
  ASSERT_EQ(report->size(), 3u);
  EXPECT_EQ((*report)[0], (Json{{"component", "config"}, {"detail", "config loaded"}, {"status", "healthy"}}));
  EXPECT_EQ((*report)[1], (Json{{"component", "database"}, {"detail", "db ping ok"}, {"status", "healthy"}}));
  // Only the name of the third item is checked; its status and detail are left open.
  EXPECT_EQ((*report)[2]["component"], "port");
}

TEST_F(PelloryE2E, ShutdownRouteEndsWithExitZero) {
  auto r = api_->Call("POST", "/api/v1/admin/shutdown", std::nullopt, admin_);
  ASSERT_EQ(r.status, 200);
  // The client gets the complete answer before the program ends, and the exit below still has to
  // be clean.
  EXPECT_EQ(r.body, (Json{{"code", 0}, {"message", "shutdown accepted"}}));
  EXPECT_EQ(proc_.WaitExit(20s), 0) << proc_.LogTail();
}

}  // namespace
}  // namespace vantri::pellory::e2e
