// The administrator shutdown of this program and of the other products.
#include "products/ostrel/server/shutdown.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

const std::map<std::string, std::string>& productPrograms() {
  static const std::map<std::string, std::string> programs{
      {"caldrin", "caldrin"}, {"dorvane", "dorvane"}, {"brennic", "brennic"}, {"pellory", "pellory"}};
  return programs;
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
std::map<int, std::set<unsigned long>> socketOwners(const std::set<unsigned long>& inodes) {
  std::map<int, std::set<unsigned long>> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    const int pid = std::atoi(name.c_str());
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
  ::closedir(proc);
  return owners;
}

// False once the process has ended (gone, or a zombie waiting for its parent).
bool processAlive(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Waits until the process ends or the time is up; true when it ended.
bool waitExit(int pid, std::chrono::steady_clock::time_point until) {
  while (processAlive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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
  for (const auto& [pid, held] : socketOwners(inodes)) {
    const int port = inode_port.at(*held.begin());
    StoppedListener l{.port = port, .pid = pid, .program = baseName(readLink("/proc/" + std::to_string(pid) + "/exe"))};
    l.ours = !l.program.empty() && l.program == port_programs.at(port) && pid != ::getpid();
    found.push_back(l);
  }
  for (auto& l : found) {
    if (!l.ours) {
      logger.Warn("port held by another program, left running",
                  {{"port", l.port}, {"pid", l.pid}, {"program", l.program}});
      continue;
    }
    if (::kill(l.pid, SIGTERM) != 0) {
      l.stopped = !processAlive(l.pid);
      continue;
    }
    auto term_until = std::min(until, std::chrono::steady_clock::now() + grace);
    l.stopped = waitExit(l.pid, term_until);
    if (!l.stopped && processAlive(l.pid)) {
      (void)::kill(l.pid, SIGKILL);
      l.stopped = waitExit(l.pid, until);
    }
    logger.Info("product process stopped by port",
                {{"port", l.port}, {"pid", l.pid}, {"program", l.program}, {"stopped", l.stopped}});
  }
  return found;
}

void stopPorts(const std::vector<int>& ports, const log::Logger& logger) {
  if (ports.empty()) return;
  std::map<int, std::string> port_programs;
  for (int port : ports) {
    for (const auto& [product, p] : productPorts()) {
      if (p == port) port_programs[port] = productPrograms().at(product);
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
    if (auto u = text::TrimSpace(cfg->Caldrin.OAG.BaseURL); !u.empty()) return std::string(u);
    return std::string(text::TrimSpace(cfg->Caldrin.BaseURL));
  }
  if (product == "dorvane") return std::string(text::TrimSpace(cfg->Dorvane.BaseURL));
  if (product == "brennic") return std::string(text::TrimSpace(cfg->BrennicAPI.BaseURL));
  if (product == "pellory") return "http://localhost:18084";
  return {};
}

Status requestShutdown(const std::string& base_url, const std::string& token) {
  static const http::Client client;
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
  auto ok = security::ValidateAdminToken(token, key, "HS256");
  if (!ok || !*ok || !shutdown) {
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
