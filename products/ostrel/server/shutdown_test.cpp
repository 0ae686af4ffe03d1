#include "products/ostrel/server/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/config/config.h"
#include "platform/graceful/shutdown.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/security/jwt.h"
#include "platform/auth/user_state.h"
#include "products/ostrel/server/server.h"

extern char** environ;

namespace vantri::ostrel::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "shutdown-test-signing-key";

std::string Token(const std::string& key, const Json& roles, std::chrono::seconds ttl = 1h,
                  const std::string& id = "u-1", const std::string& sub = "root") {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>((text::Now() + ttl).time_since_epoch()).count();
  auto t = security::SignToken("HS256", Json{{"sub", sub}, {"id", id}, {"roles", roles}, {"exp", exp}}, key);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

TEST(ListeningInodes, ReadsListenRowsOfThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:46A1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0\n"
      "   1: 0100007F:46A1 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4\n"
      "   2: 00000000:46A2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 100 0\n";
  EXPECT_EQ(listeningInodes(table, 0x46A1), (std::vector<unsigned long>{111}));
  EXPECT_EQ(listeningInodes(table, 0x46A2), (std::vector<unsigned long>{333}));
  EXPECT_TRUE(listeningInodes(table, 80).empty());
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:46A1 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 444 1 0 100 0\n";
  EXPECT_EQ(listeningInodes(tcp6, 0x46A1), (std::vector<unsigned long>{444}));
}

TEST(ShutdownTargets, AllOrExactNames) {
  const std::vector<std::string> all{"brennic", "caldrin", "dorvane", "pellory"};
  EXPECT_EQ(shutdownTargets({}, false), all);
  EXPECT_EQ(shutdownTargets({"pellory"}, true), all);
  EXPECT_EQ(shutdownTargets({"caldrin", "ostrel"}, false), (std::vector<std::string>{"caldrin"}));
  EXPECT_TRUE(shutdownTargets({"Caldrin"}, false).empty());
}

TEST(ProductShutdownBaseURL, PerProduct) {
  EXPECT_EQ(productShutdownBaseURL(nullptr, "caldrin"), "");
  config::Config cfg;
  cfg.Caldrin.BaseURL = " http://localhost:18081 ";
  cfg.Dorvane.BaseURL = "";
  cfg.BrennicAPI.BaseURL = "http://b:1/";
  EXPECT_EQ(productShutdownBaseURL(&cfg, "caldrin"), "http://localhost:18081");
  cfg.Caldrin.OAG.BaseURL = "http://oag:2";
  EXPECT_EQ(productShutdownBaseURL(&cfg, "caldrin"), "http://oag:2");
  EXPECT_EQ(productShutdownBaseURL(&cfg, "dorvane"), "");
  EXPECT_EQ(productShutdownBaseURL(&cfg, "brennic"), "http://b:1/");
  cfg.Ostrel.BaseURL = "http://elsewhere";
  EXPECT_EQ(productShutdownBaseURL(&cfg, "pellory"), "http://localhost:18084");
  EXPECT_EQ(productShutdownBaseURL(&cfg, "ostrel"), "");
}

// A product stand-in: records the shutdown calls and answers `status`.
class FakeProduct {
 public:
  explicit FakeProduct(int status) : status_(status) {
    router_.POST("/api/v1/admin/shutdown", [this](http::Context& c) {
      std::lock_guard lock(mu_);
      auth_.push_back(c.Header("Authorization"));
      if (status_ / 100 == 3) c.SetHeader("Location", "/moved");
      c.JSON(status_, Json{{"code", 0}});
    });
    // Where a redirect points: answers 200 to anything.
    for (const char* method : {"GET", "POST"})
      router_.Handle(method, "/moved", [this](http::Context& c) {
        std::lock_guard lock(mu_);
        auth_.push_back("moved");
        c.JSON(200, Json{{"code", 0}});
      });
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    EXPECT_TRUE(server_->Start());
  }
  ~FakeProduct() { (void)server_->Stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  int status_;
  http::Router router_;
  std::optional<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> auth_;
};

TEST(RequestShutdown, PostsWithBearerAndChecksStatus) {
  FakeProduct ok(200);
  EXPECT_TRUE(requestShutdown(ok.URL() + "//", "tok"));
  EXPECT_TRUE(requestShutdown(ok.URL(), ""));
  EXPECT_EQ(ok.Calls(), (std::vector<std::string>{"Bearer tok", ""}));

  FakeProduct refused(403);
  auto st = requestShutdown(refused.URL(), "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "HTTP 403");

  std::string closed;
  {
    FakeProduct gone(200);
    closed = gone.URL();
  }
  EXPECT_FALSE(requestShutdown(closed, "tok"));

  // A redirect is not followed: the page it points to is not the product's
  // shutdown route.
  for (int status : {301, 302, 307, 308}) {
    FakeProduct moved(status);
    auto st = requestShutdown(moved.URL(), "tok");
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(ErrorText(st.error()), "HTTP " + std::to_string(status));
    EXPECT_EQ(moved.Calls(), (std::vector<std::string>{"Bearer tok"})) << status;
  }
}

class ShutdownRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = kKey;
    srv.config = cfg;
    srv.logger = log::Logger(sink);
    srv.shutdown = std::make_unique<graceful::Shutdown>();
    // The stored user "u-1" holds stored_roles; there is no other user.
    srv.userStates = std::make_shared<auth::UserStateCache>(
        [this](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
          if (id != "u-1" || !stored_roles) return std::optional<model::User>();
          model::User u;
          u.ID = id;
          u.Username = "root";
          for (const auto& name : *stored_roles) u.Roles.push_back(model::Role{.ID = 1, .RoleName = name});
          return std::optional<model::User>(u);
        });
    auto& api = router.Group("/api/v1");
    api.POST("/admin/shutdown", [this](http::Context& c) { srv.handleShutdown(c); });
    api.POST("/shutdown-products", [this](http::Context& c) { srv.handleShutdownProducts(c); });
    http_.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(http_->Start());
  }
  void TearDown() override { (void)http_->Stop(); }

  std::pair<int, Json> Post(const std::string& path, const std::string& body, const std::string& auth = "") {
    http::Request req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1" + path};
    req.body = body;
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res);
    if (!res) return {0, nullptr};
    auto j = res->JSON();
    return {res->status, j ? *j : Json()};
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::optional<std::vector<std::string>> stored_roles = std::vector<std::string>{"admin"};
  Server srv;
  http::Router router;
  http::Client client;
  std::optional<http::Server> http_;
};

TEST_F(ShutdownRoutesTest, OnlyAnAdminTokenOfOurKeyStopsTheProgram) {
  const Json refused{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}};
  using Roles = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string auth;
    Roles stored;  // the roles of the stored user u-1; none: no such user
  } cases[] = {
      {"no header", "", Roles({"admin"})},
      {"bearer only", "Bearer ", Roles({"admin"})},
      {"other key", "Bearer " + Token("another-key", Json::array({"admin"})), Roles({"admin"})},
      {"expired", "Bearer " + Token(kKey, Json::array({"admin"}), -1h), Roles({"admin"})},
      {"claim without the stored role", "Bearer " + Token(kKey, Json::array({"admin"})), Roles({"User"})},
      {"claim of a user that is gone", "Bearer " + Token(kKey, Json::array({"admin"})), std::nullopt},
      {"service token without the role", "Bearer " + Token(kKey, Json::array(), 1h, "service-account", "admin"),
       std::nullopt},
  };
  for (const auto& tc : cases) {
    stored_roles = tc.stored;
    repository::IdentityChanged();
    auto [status, body] = Post("/admin/shutdown", "", tc.auth);
    EXPECT_EQ(status, 403) << tc.name;
    EXPECT_EQ(body, refused) << tc.name;
  }
  EXPECT_FALSE(srv.shutdown->Triggered());

  // The stored role decides, whatever the token claims; without the
  // "Bearer " prefix the whole value is the token.
  stored_roles = std::vector<std::string>{"User", "admin"};
  repository::IdentityChanged();
  auto [status, body] = Post("/admin/shutdown", "", Token(kKey, Json::array({"User"})));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"code", 0}, {"message", "shutdown accepted"}}));
  EXPECT_TRUE(srv.shutdown->Triggered());
  EXPECT_EQ(Post("/admin/shutdown", "", "Bearer " + Token(kKey, Json::array())).first, 200);
  // The suite's service token keeps its claims.
  EXPECT_EQ(Post("/admin/shutdown", "",
                 "Bearer " + Token(kKey, Json::array({"admin"}), 1h, "service-account", "admin"))
                .first,
            200);
}

TEST_F(ShutdownRoutesTest, RefusesBadBodiesAndUnknownNames) {
  for (const char* body : {"", "{", "[1]", R"({"products":"caldrin"})", R"({"force":"yes"})"}) {
    auto [status, answer] = Post("/shutdown-products", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer["code"], "BAD_REQUEST") << body;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid request body: ")) << answer;
  }
  auto [status, answer] = Post("/shutdown-products", R"({"products":["Caldrin"]})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer, (Json{{"code", "BAD_REQUEST"}, {"error", "未知产品名，可选: caldrin/dorvane/brennic/pellory"}}));
}

TEST_F(ShutdownRoutesTest, AsksEachListedProductWithAFreshServiceToken) {
  FakeProduct caldrin(200), brennic(403);
  cfg->Caldrin.BaseURL = caldrin.URL() + "/";
  cfg->BrennicAPI.BaseURL = brennic.URL();
  cfg->Dorvane.BaseURL = "";
  auto [status, answer] = Post("/shutdown-products", R"({"products":["caldrin","brennic","dorvane","ostrel"]})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, (Json{{"code", 0},
                          {"message", "shutdown products processed"},
                          {"results",
                           {{"brennic", "shutdown request failed: HTTP 403"},
                            {"caldrin", "graceful shutdown requested"},
                            {"dorvane", "no base_url, killed by port"}}}}));
  auto calls = caldrin.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].starts_with("Bearer "));
  auto v = security::VerifyToken(calls[0].substr(7),
                                 {.key_for = [](const std::string&) -> Result<std::string> { return kKey; }});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->claims["id"], "service-account");
  EXPECT_EQ(brennic.Calls().size(), 1u);
}

// A python3 copy listening on 127.0.0.1 under the given program name.
class Listener {
 public:
  Listener(const std::string& python, const std::string& program, bool ignore_term)
      : Listener(python, program, kSleeper, {ignore_term ? "1" : "0"}) {}
  // Runs `script` (which prints its listening port first) with the arguments.
  Listener(const std::string& python, const std::string& program, const std::string& script,
           const std::vector<std::string>& script_args) {
    std::string exe = python;
    if (!program.empty()) {
      dir_ = fs::temp_directory_path() / ("ostrel-stop-" + std::to_string(::getpid()) + "-" + program + "-" +
                                          std::to_string(counter_++));
      fs::create_directories(dir_);
      exe = (dir_ / program).string();
      fs::copy_file(python, exe, fs::copy_options::overwrite_existing);
      fs::permissions(exe, fs::perms::owner_all);
    }
    exe_ = exe;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args{exe, "-c", script};
    args.insert(args.end(), script_args.begin(), script_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') out += ch;
    ::close(fds[0]);
    port_ = std::atoi(out.c_str());
  }
  ~Listener() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& exe() const { return exe_; }
  // True when the process has ended (reaps it).
  bool Ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  static constexpr const char* kSleeper =
      "import signal,socket,sys,time\n"
      "if sys.argv[1] == '1': signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(60)\n";
  static inline int counter_ = 0;
  fs::path dir_;
  std::string exe_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool reaped_ = false;
};

std::string Python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    std::error_code ec;
    auto real = fs::canonical(p, ec);
    if (!ec) return real.string();
  }
  return {};
}

TEST(StopOwnListeners, StopsOnlyTheProductsOwnProgram) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  Listener stranger(python, "", false);
  Listener ours(python, "caldrin", false);
  Listener stubborn(python, "dorvane", true);
  ASSERT_GT(stranger.port(), 0);
  ASSERT_GT(ours.port(), 0);
  ASSERT_GT(stubborn.port(), 0);
  auto sink = std::make_shared<log::MemorySink>();
  auto found = stopOwnListeners(
      {{stranger.port(), "caldrin"}, {ours.port(), "caldrin"}, {stubborn.port(), "dorvane"}}, 300ms, 10s,
      log::Logger(sink));
  std::map<int, StoppedListener> by_pid;
  for (const auto& l : found) by_pid[l.pid] = l;
  ASSERT_TRUE(by_pid.contains(stranger.pid()));
  EXPECT_FALSE(by_pid[stranger.pid()].ours);
  EXPECT_FALSE(by_pid[stranger.pid()].stopped);
  EXPECT_TRUE(by_pid[ours.pid()].stopped);
  EXPECT_EQ(by_pid[ours.pid()].program, "caldrin");
  EXPECT_TRUE(by_pid[stubborn.pid()].stopped);  // SIGTERM ignored: SIGKILL after the grace
  EXPECT_TRUE(ours.Ended());
  EXPECT_TRUE(stubborn.Ended());
  EXPECT_FALSE(stranger.Ended());
  EXPECT_EQ(::kill(stranger.pid(), 0), 0);
}

TEST(StopOwnListeners, StopsTheProgramAfterItsFileWasReplaced) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  Listener ours(python, "caldrin", false);
  ASSERT_GT(ours.port(), 0);
  fs::remove(ours.exe());  // a rebuild or an upgrade while it runs
  auto found = stopOwnListeners({{ours.port(), "caldrin"}}, 2s, 10s, log::Logger(std::make_shared<log::MemorySink>()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].program, "caldrin");
  EXPECT_TRUE(found[0].stopped);
  EXPECT_TRUE(ours.Ended());
}

// A process found on the port that runs another program by the time its
// turn comes (here: after the first one was signalled) is left alone.
TEST(StopOwnListeners, LeavesAProcessThatRunsAnotherProgramByItsTurn) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  if (!fs::exists("/bin/sleep")) GTEST_SKIP() << "no /bin/sleep";
  const fs::path mark = fs::temp_directory_path() / ("ostrel-exec-" + std::to_string(::getpid()));
  // On SIGTERM: lets the second go, waits until it runs sleep, ends.
  const std::string first_script =
      "import os,signal,socket,sys,time\n"
      "def term(*_):\n"
      "    open(sys.argv[1] + '.go', 'w').close()\n"
      "    other = open(sys.argv[1] + '.pid').read().strip()\n"
      "    while os.path.basename(os.readlink('/proc/%s/exe' % other)) != 'sleep': time.sleep(0.01)\n"
      "    os._exit(0)\n"
      "signal.signal(signal.SIGTERM, term)\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(60)\n";
  // Waits for the go, then becomes sleep (its socket closes on exec).
  const std::string second_script =
      "import os,socket,sys,time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "while not os.path.exists(sys.argv[1] + '.go'): time.sleep(0.01)\n"
      "os.execv('/bin/sleep', ['sleep', '60'])\n";
  Listener first(python, "caldrin", first_script, {mark.string()});
  Listener second(python, "caldrin", second_script, {mark.string()});
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  {
    std::ofstream(mark.string() + ".pid") << second.pid();
  }
  struct Cleanup {
    fs::path mark;
    ~Cleanup() {
      fs::remove(mark.string() + ".go");
      fs::remove(mark.string() + ".pid");
    }
  } cleanup{mark};
  if (second.pid() < first.pid()) GTEST_SKIP() << "process ids wrapped";
  auto found = stopOwnListeners({{first.port(), "caldrin"}, {second.port(), "caldrin"}}, 10s, 10s,
                                log::Logger(std::make_shared<log::MemorySink>()));
  std::map<int, StoppedListener> by_pid;
  for (const auto& l : found) by_pid[l.pid] = l;
  ASSERT_EQ(by_pid.size(), 2u);
  EXPECT_TRUE(by_pid[first.pid()].stopped);
  EXPECT_TRUE(first.Ended());
  EXPECT_FALSE(by_pid[second.pid()].stopped);
  EXPECT_FALSE(second.Ended());
  EXPECT_EQ(::kill(second.pid(), 0), 0);
}

TEST(StopOwnListeners, NothingForNoPorts) {
  EXPECT_TRUE(stopOwnListeners({}, 1s, 1s, log::Logger(std::make_shared<log::MemorySink>())).empty());
}

}  // namespace
}  // namespace vantri::ostrel::server
