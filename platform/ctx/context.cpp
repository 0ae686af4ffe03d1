/*
 * Ends contexts on cancellation or at a deadline, and finds request values along a chain of parent
 * states. An ending travels down from parent to child through a stop callback, while a value
 * lookup walks up from child to parent. Every ending goes through State::Finish, which records one
 * reason and then requests stop. Deadlines are noticed both by a timer thread shared by the
 * process and by Err(), which reads the clock itself.
 */
#include "platform/ctx/context.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vantri::ctx {

const Error& ErrCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;       // for values and deadline lookup
  std::stop_source source;             // requested when this context ends
  std::mutex mu;
  Error err;                           // set once, under mu
  std::optional<Clock::time_point> deadline;
  std::optional<std::pair<std::string, std::any>> value;
  // Forwards the parent's stop to this context.
  std::optional<std::stop_callback<std::function<void()>>> link;
  // False for a root made by Context(), where Cancel() then has no effect.
  bool cancellable = true;

  // The first reason wins: a context cancelled before its deadline keeps ErrCanceled() when the
  // timer reaches it later.
  void Finish(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    // Comes after err is set and mu is released. Callbacks run inside request_stop() on this
    // thread, and a child's link locks this same mu to read err, so holding it here would
    // deadlock.
    source.request_stop();
  }
};

namespace {

// One thread ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  // The weak pointer lets a context be freed before its deadline; its entry stays queued until
  // that time and is then dropped.
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, std::move(s));
    }
    // The new entry may be the earliest, so Run has to wake and look at the head of the queue
    // again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // Finish runs stop callbacks on this thread. One that derives a context with a deadline
        // calls Add, which needs mu_.
        lock.unlock();
        s->Finish(ErrDeadlineExceeded());
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

// The parent is kept even when linked is false, so values stay reachable while its deadline and
// stop are left out.
std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent, bool linked) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent && linked) {
    s->deadline = parent->deadline;
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> weak_parent = parent;
    // If the parent has already ended, this callback runs at once, inside emplace. It holds weak
    // pointers because a strong one to the child would be a cycle through its own link and keep it
    // alive.
    s->link.emplace(parent->source.get_token(), std::function<void()>([weak, weak_parent] {
                      auto child = weak.lock();
                      auto p = weak_parent.lock();
                      if (!child) return;
                      Error why;
                      if (p) {
                        std::lock_guard lock(p->mu);
                        why = p->err;
                      }
                      child->Finish(why ? why : ErrCanceled());
                    }));
  }
  return s;
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) { state_->cancellable = false; }

Context Context::WithCancel() const { return Context(Child(state_, true)); }

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = Child(state_, true);
  // A child can only shorten the deadline: under a parent with 5 s left, WithTimeout(10s) still
  // ends after 5 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  if (Clock::now() >= *s->deadline) {
    s->Finish(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(*s->deadline, s);
  }
  return Context(std::move(s));
}

Context Context::WithValue(std::string key, std::any value) const {
  auto s = Child(state_, true);
  s->value.emplace(std::move(key), std::move(value));
  return Context(std::move(s));
}

// The result has no deadline, but it can be cancelled on its own.
Context Context::WithoutCancel() const { return Context(Child(state_, false)); }

void Context::Cancel() const {
  if (state_->cancellable) state_->Finish(ErrCanceled());
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
  }
  // The timer thread may be late, so the clock decides here. A Cancel() may still get in before
  // Finish, which is why err is read again instead of assuming the deadline.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Finish(ErrDeadlineExceeded());
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::Sleep(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so a spurious wakeup does not end the sleep; only the
  // timeout or a stop request does.
  bool stopped = cv.wait_for(lock, state_->source.get_token(), d, [] { return false; });
  (void)stopped;
  return !Done();
}

// The nearest value wins. The pointer refers into a State of the chain, so it is valid only while
// some context still holds that state.
const std::any* Context::Value(std::string_view key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->value && s->value->first == key) return &s->value->second;
  }
  return nullptr;
}

std::string Context::StringValue(std::string_view key) const {
  const std::any* v = Value(key);
  if (!v) return {};
  // A value of another type, such as a const char*, also gives the empty string.
  if (auto p = std::any_cast<std::string>(v)) return *p;
  return {};
}

}  // namespace vantri::ctx
