// Runs the shell steps of pipeline runs as child processes, and owns the
// folders of a run on disk.
//
//   ShellRunner r;                                  // logs under data/pipeline_logs
//   VT_TRY(auto work, r.ArtifactDirFor(run_id));    // data/pipeline_artifacts/<run>
//   auto out = r.RunStep(ctx, run_id, &step, work, log_path);
//   if (out.Err) ...; else if (out.ExitCode != 0) ...;
//   r.KillRun(run_id);                              // from another task: ends every step
//
// A step runs `/bin/sh -c <command>` in its run's folder, confined to it
// (confine::Start: Landlock, a minimal environment, standard input from
// /dev/null, an unprivileged user when the program is root, a waiter that
// ends every process of the step); all of them end when the context ends,
// on KillRun, and when the shell itself has ended. Its output reaches the
// log (owner-only, 0600 in 0700 folders) with the program's secret values
// redacted.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/dorvane/pipeline/file.h"

namespace vantri::dorvane::pipeline {

inline constexpr int64_t kDefaultLogMaxBytes = 64LL << 20;
// The largest declared artifact that is read and registered.
inline constexpr int64_t kDefaultArtifactMaxBytes = 4LL << 30;

// Exit code of a step, and the error that kept it from a result (none for
// a command that ran, whatever its code).
struct StepOutcome {
  int ExitCode = -1;
  Error Err{};
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual StepOutcome RunStep(const ctx::Context& c, uint64_t run_id, const StepDef* step,
                              const std::string& work_dir, const std::string& log_path) = 0;
};
class LogDirProvider {
 public:
  virtual ~LogDirProvider() = default;
  virtual Result<std::string> LogDirFor(uint64_t run_id) = 0;
};
class ArtifactDirProvider {
 public:
  virtual ~ArtifactDirProvider() = default;
  virtual Result<std::string> ArtifactDirFor(uint64_t run_id) = 0;
};
class ProcessTracker {
 public:
  virtual ~ProcessTracker() = default;
  virtual Status KillRun(uint64_t run_id) = 0;
};

class ShellRunner final : public Runner, public LogDirProvider, public ArtifactDirProvider, public ProcessTracker {
 public:
  // Empty: "data/pipeline_logs".
  std::string LogBaseDir{};
  // A step's log file stops growing here, with one closing note line.
  int64_t LogMaxBytes = kDefaultLogMaxBytes;
  // How a step's output, its end and a cancel are waited for.
  int (*Poll)(pollfd*, nfds_t, int) = ::poll;

  std::string logBaseDir() const;

  StepOutcome RunStep(const ctx::Context& c, uint64_t run_id, const StepDef* step, const std::string& work_dir,
                      const std::string& log_path) override;
  // <log base>/<run>, made with its parents.
  Result<std::string> LogDirFor(uint64_t run_id) override;
  // <parent of the log base>/pipeline_artifacts/<run>, made with its parents.
  Result<std::string> ArtifactDirFor(uint64_t run_id) override;
  // Ends every step running for the run, with all its processes.
  Status KillRun(uint64_t run_id) override;

  // Waiters of the steps tracked for the run, in start order.
  std::vector<pid_t> tracked(uint64_t run_id) const;

 private:
  void untrack(uint64_t run_id, pid_t pid);

  mutable std::mutex procMu_;
  std::map<uint64_t, std::vector<pid_t>> procs_;
};

// A file a step declared as an artifact: its size and SHA-256 digest (64
// lowercase hex digits).
struct ArtifactFile {
  int64_t SizeBytes = 0;
  std::string SHA256;
};

// Reads the declared artifact `rel` (a relative path without "..") of the
// workspace once: opened from the workspace's descriptor one name after the
// other, never through a link and without waiting (a named pipe put in its
// place), and taken only when fstat of what was opened shows a regular
// file. None when there is no such file; an error when it cannot be read
// or holds more than max_bytes (then it is not read to its end).
Result<std::optional<ArtifactFile>> ReadArtifact(const std::string& work_dir, const std::string& rel,
                                                 int64_t max_bytes = kDefaultArtifactMaxBytes);

// The note line that closes a log cut at max_bytes.
std::string LogLimitNote(int64_t max_bytes);

}  // namespace vantri::dorvane::pipeline
