// Serves GET /json ({"message":"hello","n":42}) on 127.0.0.1:<port> until
// SIGINT or SIGTERM; bench/http/run.sh drives it with wrk.
//   http_bench_server <port> [io_threads] [workers]   (0: the defaults)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/context.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_bench_server <port> [io_threads] [workers]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  vantri::http::Router router;
  router.GET("/json", [](vantri::http::Context& c) { c.JSON(200, {{"message", "hello"}, {"n", 42}}); });
  vantri::http::ServerOptions options{.host = "127.0.0.1", .port = std::atoi(argv[1])};
  if (argc > 2) options.io_threads = static_cast<size_t>(std::atoi(argv[2]));
  if (argc > 3) options.workers = static_cast<size_t>(std::atoi(argv[3]));
  vantri::http::Server server(router, options);
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "http_bench_server: %s\n", vantri::ErrorText(st.error()).c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Stop();
  return 0;
}
