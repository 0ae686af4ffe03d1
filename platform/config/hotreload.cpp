/*
 * Watches a directory for changes to config.yaml and publishes a newly decoded Config once they
 * settle. Start reads the file, opens the inotify and wake descriptors and launches Run on its own
 * thread. Run turns events into a deadline through scheduleReload; when it passes, reload decodes
 * the file, carries over secrets and overrides, swaps current_ and calls the subscribers. The
 * started flag, the deadline and the subscriber list are shared between threads under mu_.
 * Subscribers run on the watch thread without that lock, so they may call Stop.
 */
#include "platform/config/hotreload.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/config/overrides.h"
#include "platform/config/reader.h"
#include "platform/text/text.h"

namespace vantri::config {

namespace {

constexpr std::string_view kFileName = "config.yaml";

Error ErrnoError(std::string_view what) { return NewError(std::string(what) + ": " + std::strerror(errno)); }

// True when the inotify events in buf[0, n) touch config.yaml (or some were
// lost, which may have hidden one).
bool TouchesConfigFile(const char* buf, ssize_t n) {
  bool touched = false;
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    if (ev->mask & IN_Q_OVERFLOW) touched = true;
    if (ev->len > 0 && std::string_view(ev->name) == kFileName) touched = true;
    // Records vary in length: the 16-byte header plus ev->len, which counts the name with its zero
    // padding. For config.yaml, 11 characters are padded to 16, so the step is 32.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  return touched;
}

}  // namespace

// The watch thread with its descriptors; destroying it stops the thread and
// closes them.
struct Watcher::Follower {
  // -1 means not opened, so Start can drop a half-built Follower at any failure and the destructor
  // closes just what exists.
  int inotify_fd = -1;
  int wake_fd = -1;
  std::jthread thread;

  // The stop request alone would not end a poll without timeout; the eventfd write wakes it. The
  // request comes first so that Run sees it on waking.
  void RequestStop() {
    thread.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  ~Follower() {
    if (thread.joinable()) {
      RequestStop();
      // Join before closing, because the thread still polls both descriptors.
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

Watcher::Watcher(std::shared_ptr<const Config> current, std::string config_dir, std::chrono::milliseconds debounce)
    : current_(std::move(current)), configDir_(std::move(config_dir)), debounce_(debounce) {}

Watcher::~Watcher() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = started_;
  }
  if (running) Stop();
  // Joins a follower that a Stop from a subscriber left behind. The watcher must therefore not be
  // destroyed on its own watch thread.
  follower_.reset();
}

Status Watcher::Start() {
  {
    // A follower left by a Stop from its own thread finishes first.
    std::unique_ptr<Follower> old;
    // Declared after old and so released before it: the join happens without mu_, which the old
    // thread may need.
    std::lock_guard lock(mu_);
    if (started_) return {};
    old = std::move(follower_);
  }
  std::lock_guard lock(mu_);
  // Checked again because another caller may have started the watcher between the two locks.
  if (started_) return {};
  if (debounce_ <= std::chrono::milliseconds::zero()) debounce_ = kReloadDebounce;

  auto reader = std::make_unique<Reader>(configDir_, "config");
  setDefaults(*reader);
  if (auto st = reader->ReadFile(); !st) {
    if (Is(st.error(), ErrConfigFileNotFound))
      return Fail(NewError("热重载：未找到 config.yaml（" + configDir_ + "）"));
    return Fail(Wrap("热重载：读取配置文件失败: ", st.error()));
  }

  auto follower = std::make_unique<Follower>();
  follower->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (follower->inotify_fd < 0) return Fail(ErrnoError("热重载：监听配置目录失败: inotify_init1"));
  // The directory, not the file: editors replace the file when saving.
  if (::inotify_add_watch(follower->inotify_fd, configDir_.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0)
    return Fail(ErrnoError("热重载：监听配置目录失败: " + configDir_));
  follower->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (follower->wake_fd < 0) return Fail(ErrnoError("热重载：监听配置目录失败: eventfd"));

  // No step from here on returns an error, so a failed Start leaves v_ and started_ unchanged.
  v_ = std::move(reader);
  started_ = true;
  timer_.reset();
  int inotify_fd = follower->inotify_fd;
  int wake_fd = follower->wake_fd;
  // The descriptors are passed by value because Stop may move follower_ away while Run is still
  // using them.
  follower->thread = std::jthread([this, inotify_fd, wake_fd](std::stop_token stop) { Run(stop, inotify_fd, wake_fd); });
  follower_ = std::move(follower);
  log::Info("配置热重载已开启", {{"config_dir", configDir_}});
  return {};
}

void Watcher::Stop() {
  std::unique_ptr<Follower> finished;
  {
    std::lock_guard lock(mu_);
    timer_.reset();
    started_ = false;
    // Subscribers do not survive a Stop and must be registered again after a restart.
    subs_.clear();
    if (follower_) {
      if (follower_->thread.get_id() == std::this_thread::get_id())
        follower_->RequestStop();  // from a subscriber: joined by the next Start or the destructor
      else
        finished = std::move(follower_);
    }
    log::Info("配置热重载已停用");
  }
  // `finished` joins the thread here, outside the lock it may be waiting for.
}

void Watcher::Subscribe(Subscriber subscriber) {
  std::lock_guard lock(mu_);
  subs_.push_back(std::move(subscriber));
}

void Watcher::Run(std::stop_token stop, int inotify_fd, int wake_fd) {
  // Aligned because TouchesConfigFile reads the bytes as inotify_event.
  alignas(inotify_event) char buf[4096];
  while (!stop.stop_requested()) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (timer_) {
        // Rounded up, so 0.4 ms left becomes 1 and not 0, which would make the loop spin. The max
        // keeps a missed deadline from going negative, which poll takes as no timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
    }
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (stop.stop_requested()) return;
    if (n < 0 && errno != EINTR) {
      log::Error("配置热重载：监听中断", {{"error", std::strerror(errno)}});
      return;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      bool touched = false;
      for (ssize_t got; (got = ::read(inotify_fd, buf, sizeof buf)) > 0;) touched = TouchesConfigFile(buf, got) || touched;
      if (touched) scheduleReload();
    }
    bool due;
    {
      std::lock_guard lock(mu_);
      due = timer_ && std::chrono::steady_clock::now() >= *timer_;
    }
    if (due) reload();
  }
}

// With a debounce of 500 ms, writes at 0, 100 and 200 ms give one reload at about 700 ms.
void Watcher::scheduleReload() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  // A later notification replaces the pending reload.
  timer_ = std::chrono::steady_clock::now() + debounce_;
}

void Watcher::reload() {
  std::vector<Subscriber> subs;
  std::shared_ptr<const Config> prev;
  Reader* reader;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    // Cleared before the work, or Run would find the deadline due on every pass. A failed reload
    // is thus not retried until the next event.
    timer_.reset();
    // Copied so that callbacks run without mu_; one added meanwhile is first called at the next
    // reload.
    subs = subs_;
    prev = current_.load();
    reader = v_.get();
  }
  // Only this thread reads through the reader while the watcher runs.
  if (auto st = reader->ReadFile(); !st)
    log::Warn("配置热重载：重新读取 config.yaml 失败，按上次成功读取内容处理", {{"error", ErrorText(st.error())}});
  auto next = Decode(*reader);
  if (!next) {
    log::Error("配置热重载失败（保留旧配置）", {{"error", ErrorText(next.error())}});
    return;
  }
  std::vector<dbOverride> overrides;
  if (prev) {
    preserveSensitive(*prev, *next);
    overrides = prev->dbOverrides;
  }
  applyDBOverrides(*next, overrides, log::Default());
  // Stored in the new Config as well, or the next reload would find no overrides to apply.
  next->dbOverrides = overrides;
  auto published = std::make_shared<const Config>(std::move(*next));
  // Published before the callbacks, so current_ already holds the new configuration when they run.
  current_.store(published);
  log::Info("配置热重载完成", {{"server.port", published->Server.Port},
                               {"server.log_level", published->Server.LogLevel},
                               {"database.type", published->Database.Type},
                               {"db_overridden_keys", overrides.size()}});
  for (const auto& sub : subs) {
    try {
      sub(published);
    } catch (const std::exception& e) {
      log::Error("配置热重载：订阅者失败", {{"error", e.what()}});
    }
  }
}

bool envFlagEnabled(std::string_view value) {
  std::string v = text::ToLower(text::TrimUnicodeSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Not the negation of envFlagEnabled: an empty or unknown value such as "maybe" is false in both.
bool envFlagDisabled(std::string_view value) {
  std::string v = text::ToLower(text::TrimUnicodeSpace(value));
  return v == "0" || v == "off" || v == "no" || v == "false";
}

Result<std::unique_ptr<Watcher>> hotReloadWithDir(std::shared_ptr<const Config> cfg, const std::string& dir) {
  if (!cfg) return Fail(NewError("热重载：cfg 不能为 nil"));
  auto w = std::make_unique<Watcher>(std::move(cfg), dir, kReloadDebounce);
  VT_CHECK(w->Start());
  return w;
}

Result<std::unique_ptr<Watcher>> HotReloadIfEnabled(std::shared_ptr<const Config> cfg, const std::string& dir,
                                                    const log::Logger* logger) {
  const char* flag = std::getenv("CONFIG_HOT_RELOAD");
  // Disabled is a success with a null pointer, which CurrentConfig accepts by falling back to the
  // startup configuration.
  if (!envFlagEnabled(flag ? flag : "")) return std::unique_ptr<Watcher>();
  VT_TRY(auto w, hotReloadWithDir(std::move(cfg), dir));
  if (logger) logger->Info("配置热重载已开启（CONFIG_HOT_RELOAD）", {{"config_dir", dir}});
  return w;
}

std::shared_ptr<const Config> CurrentConfig(const Watcher* watcher, std::shared_ptr<const Config> startup) {
  if (watcher)
    if (auto current = watcher->Current()) return current;
  return startup;
}

void preserveSensitive(const Config& prev, Config& next) {
  auto keep = [](std::string& field, const std::string& old) {
    // Empty counts as missing, so a reload can replace these fields but not clear them. Fields
    // without a line below take the reloaded value as it is.
    if (field.empty()) field = old;
  };
  if (WeakSecretKey(next.Security.SecretKey))
    next.Security.SecretKey = prev.Security.SecretKey;
  keep(next.Database.Password, prev.Database.Password);
  keep(next.Database.User, prev.Database.User);
  keep(next.Database.DatabaseURL, prev.Database.DatabaseURL);
  keep(next.LLM.APIKeys.DeepSeek, prev.LLM.APIKeys.DeepSeek);
  keep(next.LLM.APIKeys.DeepSeekBaseURL, prev.LLM.APIKeys.DeepSeekBaseURL);
  keep(next.LLM.APIKeys.OpenAI, prev.LLM.APIKeys.OpenAI);
  keep(next.LLM.APIKeys.DashScope, prev.LLM.APIKeys.DashScope);
}

}  // namespace vantri::config
