#include "platform/graceful/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace vantri::graceful {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

namespace {
struct StopWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StopCause> cause;
  void Set(StopCause c) {
    std::lock_guard lock(mu);
    if (!cause) cause = c;
    cv.notify_all();
  }
};

// The wait in progress (or the last one); none before waitForStop. Never
// destroyed: the signal thread may still read it while the process exits.
struct WaitSlot {
  std::mutex mu;
  std::shared_ptr<StopWait> wait;
};
WaitSlot& waitSlot() {
  static auto* slot = new WaitSlot;
  return *slot;
}

// The signal thread: lives as long as the process.
void takeStopSignals() {
  const sigset_t set = stopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::shared_ptr<StopWait> wait;
    {
      std::lock_guard lock(waitSlot().mu);
      wait = waitSlot().wait;
    }
    if (wait) {
      wait->Set(StopCause::kSignal);
      continue;
    }
    // Still starting: the signal's default action, from this thread.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(takeStopSignals).detach();
}

StopCause WaitForStop(const graceful::Receiver& shutdown) {
  auto state = std::make_shared<StopWait>();
  {
    std::lock_guard lock(waitSlot().mu);
    waitSlot().wait = state;
  }
  std::stop_callback on_shutdown(shutdown.StopToken(), [state] { state->Set(StopCause::kShutdownRoute); });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->cause.has_value(); });
  return *state->cause;
}

}  // namespace vantri::graceful
