// Reloading config.yaml while the server runs (CONFIG_HOT_RELOAD).
//
//   auto startup = std::make_shared<const config::Config>(cfg);   // after LoadFromDB
//   auto watcher = config::HotReloadIfEnabled(startup, ".", &log::Default());
//   if (!watcher) log::Warn("hot reload off", {{"error", ErrorText(watcher.error())}});
//   ...
//   auto current = config::CurrentConfig(watcher ? watcher->get() : nullptr, startup);
//
// The watcher follows the directory with inotify. Every write to config.yaml
// and every re-creation of it arms a one-shot timer; 500 ms after the last
// notification the file is read and decoded into a new record, which keeps
// the sensitive values of the previous record where the file lacks them and
// replays the database overrides remembered in it. The new record then
// replaces the current one atomically and the subscribers are called.
// Published records are never modified.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "platform/config/config.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::config {

class Reader;

inline constexpr std::chrono::milliseconds kReloadDebounce{500};

class Watcher {
 public:
  using Subscriber = std::function<void(const std::shared_ptr<const Config>&)>;

  // `current` is the first current record; a debounce of zero or less
  // becomes 500 ms at Start.
  Watcher(std::shared_ptr<const Config> current, std::string config_dir,
          std::chrono::milliseconds debounce = kReloadDebounce);
  ~Watcher();  // stops
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Reads config.yaml with the defaults and the environment rule and starts
  // following it; a started watcher answers no error and does nothing.
  // Fails with "热重载：未找到 config.yaml（<dir>）" when the file is missing,
  // "热重载：读取配置文件失败: ..." when it cannot be read.
  Status Start();
  // Cancels a pending reload, drops the subscribers and stops following the
  // file. Start may start the watcher again.
  void Stop();

  // The current record; read without a lock.
  std::shared_ptr<const Config> Current() const { return current_.load(); }
  // Called after each successful reload with the new record, in
  // registration order, on the reload thread.
  void Subscribe(Subscriber subscriber);

 private:
  struct Follower;
  void Run(std::stop_token stop, int inotify_fd, int wake_fd);
  void scheduleReload();
  void reload();

  std::mutex mu_;  // everything below except current_
  std::atomic<std::shared_ptr<const Config>> current_;
  const std::string configDir_;
  std::vector<Subscriber> subs_;
  std::unique_ptr<Reader> v_;  // read only on the watch thread once started
  bool started_ = false;
  std::chrono::milliseconds debounce_;
  std::optional<std::chrono::steady_clock::time_point> timer_;  // the pending reload
  std::unique_ptr<Follower> follower_;
};

// True for "1", "on", "yes" and "true" after trimming, in any case.
bool envFlagEnabled(std::string_view value);
// True for "0", "off", "no" and "false" after trimming, in any case: what
// turns off a safety switch that is on when unset, empty or anything else.
bool envFlagDisabled(std::string_view value);

// A started watcher over `cfg` and <dir>/config.yaml with the 500 ms
// debounce; "热重载：cfg 不能为 nil" without a record.
Result<std::unique_ptr<Watcher>> hotReloadWithDir(std::shared_ptr<const Config> cfg, const std::string& dir);

// A started watcher when CONFIG_HOT_RELOAD is on, else no watcher and no
// error. `logger` may be null.
Result<std::unique_ptr<Watcher>> HotReloadIfEnabled(std::shared_ptr<const Config> cfg, const std::string& dir,
                                                    const log::Logger* logger);

// The watcher's current record, or `startup` without a watcher or record.
std::shared_ptr<const Config> CurrentConfig(const Watcher* watcher, std::shared_ptr<const Config> startup);

// Copies the signing key (when next's is empty or the built-in key), the
// database password, user and URL and the DeepSeek key and base URL, OpenAI
// and DashScope keys (each when empty in next) from prev into next.
void preserveSensitive(const Config& prev, Config& next);

}  // namespace vantri::config
