// The four probes of a health check, and RunProbe, which picks one by the
// check's type and reads its settings from the check's JSON config.
//
//   auto r = monitoring::RunProbe(ctx, "http", check.CheckConfig, std::chrono::seconds(5));
//   if (!r.OK) ...;   // r.Error says why; r.StatusCode is the answer's status (0 without one)
//
// Probes never fail: every failure is a result with OK false and an error
// text. A time-out of zero or less is 5 seconds.
//
// "exec" runs `/bin/sh -c <command>` like a pipeline shell step (confined
// to its folder, a minimal environment, its own process group, stdin from
// /dev/null, output dropped) in a fresh folder under ProbeOptions::ExecDir,
// removed after the run; the group is killed at the deadline or when the
// caller's context ends. Error texts never hold the program's secret
// values (confine::Redact). "http" and
// "tcp" may reach any address: they are probes of the caller's own
// services, and only status, time and error text come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/ctx/context.h"
#include "platform/json/json.h"
#include "products/dorvane/monitoring/records.h"

namespace vantri::dorvane::monitoring {

struct ProbeResult {
  bool OK = false;
  int64_t StatusCode = 0;
  int64_t ResponseTimeMs = 0;
  // Empty when OK.
  std::string Error{};
};

struct ProbeOptions {
  // Where "exec" commands get their work folders; made when missing.
  std::string ExecDir = "data/health_check_exec";
};

using Timeout = std::chrono::milliseconds;

ProbeResult RunProbe(const ctx::Context& c, const std::string& check_type, const JSON& config, Timeout timeout,
                     const ProbeOptions& options = {});

// GET url (redirects followed, up to 10); the time is until the answer's
// headers. expect_status above 0 must equal the answer's status.
ProbeResult ProbeHTTP(const ctx::Context& c, const std::string& url, Timeout timeout, int64_t expect_status);
// Connects and closes at once; host may be an IPv6 address without brackets.
// The caller's context is not consulted.
ProbeResult ProbeTCP(const ctx::Context& c, const std::string& host, int64_t port, Timeout timeout);
ProbeResult ProbeExec(const ctx::Context& c, const std::string& command, Timeout timeout,
                      const ProbeOptions& options = {});
// Whether anything is at the path (links followed); the look-up runs on a
// task of its own, so a hanging file system cannot hold the caller past
// the time-out.
ProbeResult ProbeFile(const ctx::Context& c, const std::string& path, Timeout timeout);

// A decoded JSON value as an int: null and absent 0; a number truncated
// toward zero (out of range: INT64_MIN); a whole decimal text with an
// optional sign; anything else 0.
int64_t toInt(const Json* v);
// Zero or less becomes 5 seconds.
Timeout normalizeTimeout(Timeout timeout);

}  // namespace vantri::dorvane::monitoring
