// The administrator shutdown of this program and of the other products.
#include "products/ostrel/server/shutdown.h"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/json/json.h"
#include "platform/security/token.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/server/tables.h"
#include "products/ostrel/server/token.h"

namespace vantri::ostrel::server {

namespace {

struct shutdownProductsRequest {
  std::vector<std::string> products;
  bool all = false;
  bool force = false;
};

// The body's members; a member of another type is a decode failure, null
// counts as absent.
Result<shutdownProductsRequest> decodeShutdownProducts(const std::string& body) {
  auto j = json::Parse(body);
  if (!j) {
    if (body.empty()) return Fail(NewError("empty body"));
    return Fail(NewError(http::detail::StripJsonTag(ErrorText(j.error()))));
  }
  shutdownProductsRequest req;
  if (j->is_null()) return req;
  if (!j->is_object()) return Fail(NewError("cannot unmarshal " + std::string(j->type_name()) + " into request"));
  if (auto it = j->find("products"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("products: want a list of text"));
    for (const auto& p : *it) {
      if (!p.is_string()) return Fail(NewError("products: want a list of text"));
      req.products.push_back(p.get<std::string>());
    }
  }
  for (auto [name, field] : {std::pair{"all", &req.all}, std::pair{"force", &req.force}}) {
    if (auto it = j->find(name); it != j->end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail(NewError(std::string(name) + ": want a boolean"));
      *field = it->get<bool>();
    }
  }
  return req;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Process ids that hold a file descriptor on one of the socket inodes.
// Only_pid > 0 looks at that process alone.
std::map<int, std::set<unsigned long>> socketOwners(const std::set<unsigned long>& inodes, int only_pid = 0) {
  std::map<int, std::set<unsigned long>> owners;
  std::vector<int> pids;
  if (only_pid > 0) {
    pids.push_back(only_pid);
  } else {
    DIR* proc = ::opendir("/proc");
    if (!proc) return owners;
    while (dirent* e = ::readdir(proc)) {
      const std::string name = e->d_name;
      if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        pids.push_back(std::atoi(name.c_str()));
    }
    ::closedir(proc);
  }
  for (const int pid : pids) {
    const std::string name = std::to_string(pid);
    const std::string fd_dir = "/proc/" + name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      const std::string target = readLink(fd_dir + "/" + f->d_name);
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      const unsigned long inode = std::strtoul(target.c_str() + 8, nullptr, 10);
      if (inodes.contains(inode)) owners[pid].insert(inode);
    }
    ::closedir(fds);
  }
  return owners;
}

int openPidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool sendSignal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// The file name of the process's executable; a file replaced or removed
// since the start still counts under its name.
std::string programOf(int pid) {
  std::string path = readLink("/proc/" + std::to_string(pid) + "/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return baseName(path);
}

// True while the process holds a descriptor on the socket inode.
bool holdsSocket(int pid, unsigned long inode) {
  return socketOwners({inode}, pid).contains(pid);
}

// Waits until the process behind the descriptor ends or the time is up;
// true when it ended.
bool waitExit(int pidfd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::vector<unsigned long> listeningInodes(const std::string& table, int port) {
  std::vector<unsigned long> out;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const long p = std::strtol(local.c_str() + colon + 1, nullptr, 16);
    if (p == port && inode != 0) out.push_back(inode);
  }
  return out;
}

std::vector<StoppedListener> stopOwnListeners(const std::map<int, std::string>& port_programs,
                                              std::chrono::milliseconds grace, std::chrono::milliseconds deadline,
                                              const log::Logger& logger) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<StoppedListener> found;
  if (port_programs.empty()) return found;
  const std::string tcp4 = readFile("/proc/net/tcp");
  const std::string tcp6 = readFile("/proc/net/tcp6");
  std::map<unsigned long, int> inode_port;
  for (const auto& [port, program] : port_programs) {
    for (const auto* table : {&tcp4, &tcp6}) {
      for (auto inode : listeningInodes(*table, port)) inode_port[inode] = port;
    }
  }
  std::set<unsigned long> inodes;
  for (const auto& [inode, port] : inode_port) inodes.insert(inode);
  std::vector<unsigned long> held_inode;
  for (const auto& [pid, held] : socketOwners(inodes)) {
    const int port = inode_port.at(*held.begin());
    StoppedListener l{.port = port, .pid = pid, .program = programOf(pid)};
    l.ours = !l.program.empty() && l.program == port_programs.at(port) && pid != ::getpid();
    found.push_back(l);
    held_inode.push_back(*held.begin());
  }
  for (size_t i = 0; i < found.size(); ++i) {
    auto& l = found[i];
    if (!l.ours) {
      logger.Warn("port held by another program, left running",
                  {{"port", l.port}, {"pid", l.pid}, {"program", l.program}});
      continue;
    }
    // Signals go through a descriptor of the process, and it is checked
    // again once that is open: since the scan the process may have ended
    // and its id gone to another, or it may run another program now.
    const int pidfd = openPidfd(l.pid);
    if (pidfd < 0) {
      l.stopped = errno == ESRCH;
      continue;
    }
    if (const std::string now = programOf(l.pid); now != l.program || !holdsSocket(l.pid, held_inode[i])) {
      ::close(pidfd);
      l.ours = false;
      logger.Warn("port no longer held by the product program, left running",
                  {{"port", l.port}, {"pid", l.pid}, {"program", now}});
      continue;
    }
    if (!sendSignal(pidfd, SIGTERM)) {
      l.stopped = errno == ESRCH;
      ::close(pidfd);
      continue;
    }
    auto term_until = std::min(until, std::chrono::steady_clock::now() + grace);
    l.stopped = waitExit(pidfd, term_until);
    if (!l.stopped) {
      if (sendSignal(pidfd, SIGKILL))
        l.stopped = waitExit(pidfd, until);
      else
        l.stopped = errno == ESRCH;
    }
    ::close(pidfd);
    logger.Info("product process stopped by port",
                {{"port", l.port}, {"pid", l.pid}, {"program", l.program}, {"stopped", l.stopped}});
  }
  return found;
}

void stopPorts(const std::vector<int>& ports, const log::Logger& logger) {
  if (ports.empty()) return;
  std::map<int, std::string> port_programs;
  for (int port : ports) {
    // Each product's executable carries the product's name.
    for (const auto& [product, p] : productPorts()) {
      if (p == port) port_programs[port] = product;
    }
  }
  std::vector<std::string> names;
  for (int port : ports) names.push_back(std::to_string(port));
  auto found = stopOwnListeners(port_programs, std::chrono::seconds(2), std::chrono::seconds(10), logger);
  int stopped = 0;
  for (const auto& l : found) stopped += l.stopped ? 1 : 0;
  logger.Info("stop by port finished",
              {{"ports", text::Join(names, ",")}, {"listeners", found.size()}, {"stopped", stopped}});
}

std::vector<std::string> shutdownTargets(const std::vector<std::string>& products, bool all) {
  std::vector<std::string> out;
  for (const auto& [name, port] : productPorts()) {
    if (all || products.empty() || std::find(products.begin(), products.end(), name) != products.end())
      out.push_back(name);
  }
  return out;
}

std::string productShutdownBaseURL(const config::Config* cfg, const std::string& product) {
  if (!cfg) return {};
  if (product == "caldrin") {
    if (auto u = text::TrimUnicodeSpace(cfg->Caldrin.OAG.BaseURL); !u.empty()) return std::string(u);
    return std::string(text::TrimUnicodeSpace(cfg->Caldrin.BaseURL));
  }
  if (product == "dorvane") return std::string(text::TrimUnicodeSpace(cfg->Dorvane.BaseURL));
  if (product == "brennic") return std::string(text::TrimUnicodeSpace(cfg->BrennicAPI.BaseURL));
  if (product == "pellory") return "http://localhost:18084";
  return {};
}

Status requestShutdown(const std::string& base_url, const std::string& token) {
  // A redirect is an answer of its own: followed, a page that answers 200
  // elsewhere would read as a stop that never happened.
  static const http::Client client(http::ClientOptions{.follow_redirects = false});
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/v1/admin/shutdown";
  req.timeout = std::chrono::seconds(3);
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  auto c = ctx::Background().WithTimeout(std::chrono::seconds(3));
  VT_TRY(auto res, client.Do(c, req));
  if (res.status != 200) return Fail(NewError(fmt::format("HTTP {}", res.status)));
  return {};
}

void Server::handleShutdown(http::Context& c) {
  const std::string header = c.Header("Authorization");
  const std::string token = header.size() >= 7 && header.starts_with("Bearer ") ? header.substr(7) : header;
  const std::string key = config ? config->Security.SecretKey : std::string();
  // An HS256 token whose user is, as stored now, an administrator, or the
  // suite's service token with the role "admin" among its signed roles.
  const bool admin = userStates && auth::IsAdminToken(c, *userStates, token, key);
  if (!admin || !shutdown) {
    c.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}});
    return;
  }
  logger.Info("收到关闭指令，正在触发 OSTREL 优雅退出", {{"source", "http"}, {"client", c.ClientIP()}});
  shutdown->Trigger();
  c.JSON(200, Json{{"code", 0}, {"message", "shutdown accepted"}});
}

void Server::handleShutdownProducts(http::Context& c) {
  auto req = decodeShutdownProducts(c.Body());
  if (!req) {
    c.JSON(400, Json{{"code", "BAD_REQUEST"}, {"error", "invalid request body: " + ErrorText(req.error())}});
    return;
  }
  if (req->products.empty()) req->all = true;
  const auto targets = shutdownTargets(req->products, req->all);
  if (targets.empty()) {
    c.JSON(400, Json{{"code", "BAD_REQUEST"}, {"error", "未知产品名，可选: caldrin/dorvane/brennic/pellory"}});
    return;
  }
  const std::string token = issueServiceToken(config.get());
  const auto cfg = currentConfig();
  Json results = Json::object();
  for (const auto& name : targets) {
    const int port = productPorts().at(name);
    if (req->force) {
      stopPorts({port}, logger);
      results[name] = "killed by port";
      continue;
    }
    const std::string base = productShutdownBaseURL(cfg.get(), name);
    if (base.empty()) {
      stopPorts({port}, logger);
      results[name] = "no base_url, killed by port";
      continue;
    }
    auto st = requestShutdown(base, token);
    results[name] = st ? std::string("graceful shutdown requested") : "shutdown request failed: " + ErrorText(st.error());
  }
  logger.Info("手动关闭产品指令执行完成",
              {{"products", text::FormatList(targets)}, {"force", req->force}, {"results", json::Write(results)}});
  c.JSON(200, Json{{"code", 0}, {"message", "shutdown products processed"}, {"results", results}});
}

}  // namespace vantri::ostrel::server
