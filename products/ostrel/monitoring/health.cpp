/*
 * Runs named health checks and answers them as JSON over HTTP. The Check functions each return a
 * closure that reports one dependency; Register stores it by name, and RunAll calls the stored
 * ones in turn and sums them up as "ok", "degraded" or "unhealthy". Handle and Ready both go
 * through RunAll but map the result to a status code differently, while Live runs no check. The
 * handlers of Handle and Ready keep a plain pointer to the Checker, so it must outlive the router
 * that holds them.
 */
#include "products/ostrel/monitoring/health.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/http/context.h"
#include "platform/vector/vector.h"

namespace vantri::ostrel::monitoring {

namespace {

// A name that was not registered counts as not ok, so a forgotten check keeps the program
// "not_ready".
bool IsOK(const std::map<std::string, CheckResult>& checks, const std::string& name) {
  auto it = checks.find(name);
  return it != checks.end() && it->second.Status == "ok";
}

Error SystemError(const std::string& op, const std::string& path, int err) {
  return NewError(op + " " + path + ": " + std::strerror(err));
}

// mkdir -p with 0755 for every folder it creates.
Status MakeDirs(const std::string& dir) {
  std::filesystem::path cur;
  for (const auto& part : std::filesystem::path(dir)) {
    cur /= part;
    // A trailing slash yields an empty last part, and the root needs no mkdir.
    if (part.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as a folder.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means that something other than a folder has the name, which ENOTDIR
    // tells more clearly.
    return Fail(SystemError("mkdir", cur.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace

Json ToJson(const CheckResult& r) {
  Json j = Json::object();
  j["status"] = r.Status;
  if (r.LatencyMS != 0) j["latency_ms"] = r.LatencyMS;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

Json ToJson(const HealthResponse& r) {
  Json checks = Json::object();
  for (const auto& [name, result] : r.Checks) checks[name] = ToJson(result);
  Json j = Json::object();
  j["status"] = r.Status;
  j["checks"] = std::move(checks);
  j["timestamp"] = text::FormatRFC3339(r.Timestamp);
  return j;
}

Checker::Checker(log::Logger logger) : logger(std::move(logger)) {}

void Checker::Register(const std::string& name, CheckFunc check) { checks[name] = std::move(check); }

HealthResponse Checker::RunAll(const ctx::Context& c) const {
  HealthResponse out;
  out.Timestamp = text::Now();
  out.Status = "ok";
  size_t failures = 0;
  // The checks run one after another in name order, so the answer takes as long as all of them
  // together.
  for (const auto& [name, check] : checks) {
    auto start = std::chrono::steady_clock::now();
    // An empty function would throw when called; it is reported as a failed check instead.
    Status st = check ? check(c) : Status(Fail(NewError("check not set")));
    CheckResult r;
    // The cast cuts to whole milliseconds: 0.9 ms becomes 0, which ToJson leaves out.
    r.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (st) {
      r.Status = "ok";
    } else {
      r.Status = "error";
      r.Message = ErrorText(st.error());
      ++failures;
    }
    out.Checks.emplace(name, std::move(r));
  }
  // With four checks, one to three failures give "degraded" and four give "unhealthy". With no
  // checks at all the status stays "ok".
  if (failures > 0) out.Status = failures == checks.size() ? "unhealthy" : "degraded";
  return out;
}

http::Handler Checker::Handle() const {
  return [this](http::Context& c) {
    HealthResponse r = RunAll(c);
    c.JSON(r.Status == "unhealthy" ? 503 : 200, ToJson(r));
  };
}

http::Handler Checker::Ready() const {
  return [this](http::Context& c) {
    HealthResponse r = RunAll(c);
    bool ready = IsOK(r.Checks, "database") && IsOK(r.Checks, "vector");
    Json body = ToJson(r);
    // Replaces the overall status from RunAll; the results of the single checks stay in the body.
    body["status"] = ready ? "ready" : "not_ready";
    c.JSON(ready ? 200 : 503, body);
  };
}

http::Handler Checker::Live() const {
  return [](http::Context& c) {
    Json body = Json::object();
    body["status"] = "alive";
    body["timestamp"] = text::FormatRFC3339(text::Now());
    c.JSON(200, body);
  };
}

std::shared_ptr<Checker> NewChecker(std::optional<log::Logger> logger) {
  return std::make_shared<Checker>(logger ? *logger : log::Logger());
}

CheckFunc CheckDatabase(db::Database db) {
  return [db = std::move(db)](const ctx::Context& c) -> Status {
    if (!db) return Fail(db::ErrNotOpen());
    // The request's context goes along, so a cancelled request fails the check.
    VT_CHECK(db.Query(c, "SELECT 1"));
    return {};
  };
}

CheckFunc CheckVector(std::shared_ptr<vector::VectorStore> store) {
  return [store = std::move(store)](const ctx::Context& c) -> Status {
    if (!store) return Fail(NewError("vector store not configured"));
    return store->Health(c);
  };
}

CheckFunc CheckLLMGateway(std::function<std::map<std::string, Error>(const ctx::Context&)> failing,
                          std::vector<std::string> providers) {
  return [failing = std::move(failing), providers = std::move(providers)](const ctx::Context& c) -> Status {
    if (!failing) return Fail(NewError("LLM gateway not configured"));
    auto failures = failing(c);
    if (failures.empty()) return {};
    // One watched provider missing from the failures is enough to pass. Failures of unwatched
    // providers do not fail the check while a watched one works, but they do count in the message
    // below.
    for (const auto& name : providers) {
      if (!failures.contains(name)) return {};
    }
    return Fail(NewError("全部 " + std::to_string(failures.size()) + " 个 Provider 均不可用"));
  };
}

CheckFunc CheckDiskSpace(std::string dir) {
  if (dir.empty()) dir = ".";
  return [dir = std::move(dir)](const ctx::Context&) -> Status {
    VT_CHECK(MakeDirs(dir));
    std::string name = (std::filesystem::path(dir) / "health_XXXXXX.tmp").string();
    // Fills in the six X to make a unique name and creates the file. The 4 is the length of ".tmp"
    // and must change with that suffix.
    int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return Fail(SystemError("open", (std::filesystem::path(dir) / "health_*.tmp").string(), errno));
    ::close(fd);
    ::unlink(name.c_str());
    return {};
  };
}

}  // namespace vantri::ostrel::monitoring
