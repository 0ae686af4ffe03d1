#include "products/dorvane/monitoring/probe.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/confine/redact.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/mailer/conn.h"
#include "platform/text/text.h"
#include "products/dorvane/pipeline/runner.h"

namespace vantri::dorvane::monitoring {

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

ProbeResult failed(std::string error, int64_t ms = 0, int64_t status = 0) {
  return ProbeResult{.OK = false, .StatusCode = status, .ResponseTimeMs = ms, .Error = std::move(error)};
}

// The member when it is a JSON string; else empty.
std::string textMember(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* find(const Json& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

// One client for every HTTP probe: its connections are reused.
const http::Client& probeClient() {
  static const http::Client client(http::ClientOptions{.timeout = std::chrono::milliseconds(0),
                                                       .connect_timeout = std::chrono::milliseconds(0),
                                                       .follow_redirects = true,
                                                       .user_agent = "vantri-health-probe"});
  return client;
}

// The shell of the pipelines runs exec checks too: its process groups are
// tracked under run 0, which no pipeline run has.
pipeline::ShellRunner& execRunner() {
  static pipeline::ShellRunner runner;
  return runner;
}

}  // namespace

Timeout normalizeTimeout(Timeout timeout) { return timeout <= Timeout::zero() ? std::chrono::seconds(5) : timeout; }

int64_t toInt(const Json* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return 0;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return 0;
    return text::ParseInt(s[0] == '+' ? std::string_view(s).substr(1) : std::string_view(s)).value_or(0);
  }
  if (auto n = json::NumberAsInt64(*v)) return *n;
  if (auto d = json::NumberAsDouble(*v)) {
    const double t = std::trunc(*d);
    if (!std::isfinite(t) || t >= 9.2233720368547758e18 || t < -9.2233720368547758e18)
      return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  return 0;
}

namespace {

ProbeResult runProbe(const ctx::Context& c, const std::string& check_type, const JSON& config, Timeout timeout,
                     const ProbeOptions& options);

}  // namespace

ProbeResult RunProbe(const ctx::Context& c, const std::string& check_type, const JSON& config, Timeout timeout,
                     const ProbeOptions& options) {
  ProbeResult r = runProbe(c, check_type, config, timeout, options);
  // What a check answers never holds the program's secret values.
  r.Error = confine::Redact(r.Error);
  return r;
}

namespace {

ProbeResult runProbe(const ctx::Context& c, const std::string& check_type, const JSON& config, Timeout timeout,
                     const ProbeOptions& options) {
  Json cfg = Json::object();
  if (!config.Raw().empty()) {
    auto parsed = json::ParseExact(config.Raw(), true);
    if (!parsed) return failed("解析 CheckConfig JSON 失败: " + ErrorText(parsed.error()));
    if (parsed->is_null()) {
      // null is an object without keys
    } else if (!parsed->is_object()) {
      return failed("解析 CheckConfig JSON 失败: json: cannot unmarshal " +
                    std::string(parsed->is_array() ? "array" : "value") + " into a map");
    } else {
      cfg = std::move(*parsed);
    }
  }
  if (check_type == kCheckTCP) {
    const std::string host = textMember(cfg, "host");
    if (host.empty()) return failed("tcp 探测缺少 host");
    const int64_t port = toInt(find(cfg, "port"));
    if (port < 1 || port > 65535) return failed(fmt::format("tcp 探测 port 非法: {}", port));
    return ProbeTCP(c, host, port, timeout);
  }
  if (check_type == kCheckExec) return ProbeExec(c, textMember(cfg, "command"), timeout, options);
  if (check_type == kCheckFile) return ProbeFile(c, textMember(cfg, "path"), timeout);
  if (check_type == kCheckHTTP) {
    const std::string url = textMember(cfg, "url");
    if (url.empty()) return failed("http 探测缺少 url");
    return ProbeHTTP(c, url, timeout, toInt(find(cfg, "expect_status")));
  }
  return failed("未知检查类型: " + check_type);
}

}  // namespace

ProbeResult ProbeHTTP(const ctx::Context& c, const std::string& url, Timeout timeout, int64_t expect_status) {
  const auto start = Clock::now();
  const Timeout limit = normalizeTimeout(timeout);
  if (!http::ParseURL(url)) return failed("构造 HTTP 请求失败: parse " + text::Quote(url) + ": invalid URL");
  const ctx::Context bounded = c.WithTimeout(limit);
  std::optional<int64_t> headers_ms;
  http::Request req{.method = "GET", .url = url, .timeout = limit};
  http::StreamOptions stream{.on_status = [&](int) { headers_ms = elapsedMs(start); }};
  auto res = probeClient().Stream(bounded, req, [](std::string_view) { return true; }, stream);
  if (!res) return failed("HTTP 探测失败: " + ErrorText(res.error()), elapsedMs(start));
  const int64_t ms = headers_ms.value_or(elapsedMs(start));
  const int64_t status = res->status;
  if (expect_status <= 0 || expect_status == status)
    return ProbeResult{.OK = true, .StatusCode = status, .ResponseTimeMs = ms};
  return failed(fmt::format("状态码不符: 期望 {}, 实际 {}", expect_status, status), ms, status);
}

ProbeResult ProbeTCP(const ctx::Context&, const std::string& host, int64_t port, Timeout timeout) {
  const auto start = Clock::now();
  const std::string address =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto conn = mailer::detail::Conn::Dial(ctx::Background(), address, start + normalizeTimeout(timeout));
  if (!conn) return failed("TCP 探测失败: " + ErrorText(conn.error()), elapsedMs(start));
  conn->reset();
  return ProbeResult{.OK = true, .ResponseTimeMs = elapsedMs(start)};
}

ProbeResult ProbeExec(const ctx::Context& c, const std::string& command, Timeout timeout,
                      const ProbeOptions& options) {
  const auto start = Clock::now();
  if (command.empty()) return failed("exec 探测缺少 command");
  std::error_code ec;
  std::filesystem::create_directories(options.ExecDir, ec);
  if (ec) return failed("exec 探测失败: 创建工作目录失败: " + ec.message(), elapsedMs(start));
  // Each run has a folder of its own, removed after it: no run reads another's.
  std::string work = (std::filesystem::path(options.ExecDir) / "run-XXXXXX").string();
  if (::mkdtemp(work.data()) == nullptr)
    return failed(std::string("exec 探测失败: 创建工作目录失败: ") + std::strerror(errno), elapsedMs(start));
  struct removeAfter {
    std::string dir;
    ~removeAfter() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{work};
  const ctx::Context bounded = c.WithTimeout(normalizeTimeout(timeout));
  pipeline::StepDef step{.Name = "health-check", .Type = "shell", .Command = command};
  auto out = execRunner().RunStep(bounded, 0, &step, work, "");
  const int64_t ms = elapsedMs(start);
  if (out.Err) return failed("exec 探测失败: " + ErrorText(out.Err), ms);
  if (bounded.Done()) return failed("exec 探测失败: signal: killed (" + ErrorText(bounded.Err()) + ")", ms);
  if (out.ExitCode != 0) {
    if (out.ExitCode < 0) return failed("exec 探测失败: signal: killed", ms);
    return failed(fmt::format("exec 探测失败: exit status {}", out.ExitCode), ms);
  }
  return ProbeResult{.OK = true, .ResponseTimeMs = ms};
}

ProbeResult ProbeFile(const ctx::Context& c, const std::string& path, Timeout timeout) {
  const auto start = Clock::now();
  if (path.empty()) return failed("file 探测缺少 path");
  if (c.Done()) return failed("file 探测上下文取消: " + ErrorText(c.Err()));
  // One slot: the task posts once and never waits for a reader.
  struct mailbox {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<ProbeResult> result;
  };
  auto box = std::make_shared<mailbox>();
  std::thread([box, path, start] {
    struct stat st {};
    ProbeResult r;
    if (::stat(path.c_str(), &st) == 0) {
      r = ProbeResult{.OK = true, .ResponseTimeMs = elapsedMs(start)};
    } else {
      const int err = errno;
      r = failed(fmt::format("file 探测失败: stat {}: {}", path, std::strerror(err)), elapsedMs(start));
    }
    std::lock_guard lock(box->mu);
    box->result = std::move(r);
    box->cv.notify_all();
  }).detach();

  const auto deadline = start + normalizeTimeout(timeout);
  // Made before the lock is taken: a context that has already ended runs
  // the callback here and now.
  std::stop_callback wake(c.StopToken(), [box] {
    std::lock_guard l(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock lock(box->mu);
  while (!box->result) {
    if (c.Done()) return failed("file 探测上下文取消: " + ErrorText(c.Err()), elapsedMs(start));
    if (box->cv.wait_until(lock, deadline) == std::cv_status::timeout && !box->result)
      return failed("file 探测超时", elapsedMs(start));
  }
  return *box->result;
}

}  // namespace vantri::dorvane::monitoring
