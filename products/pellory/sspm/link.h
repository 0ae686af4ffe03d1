// One simulated radio link: a loss test and a wait of a random latency.
//
//   auto link = NewLink({.MinLatencyMs = 20, .MaxLatencyMs = 50, .LossRate = 0.1});
//   VT_TRY(Received r, link->Transmit(c, &frame));   // ErrLinkLost, ErrLinkDown, ErrTimeout
//
// Each link draws from its own generator seeded with linkRandSeed, so links
// made with the same settings replay the same losses and latencies. The
// link's lock is never held while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/pellory/message/message.h"
#include "products/pellory/sspm/errors.h"

namespace vantri::pellory::sspm {

inline constexpr int defaultMinLatencyMs = 20;
inline constexpr int defaultMaxLatencyMs = 50;
inline constexpr int minLatencyBoundMs = 5;
inline constexpr int maxLatencyBoundMs = 500;
inline constexpr std::uint64_t linkRandSeed = 42;

// Waits d or until c ends; true when the whole wait passed. The default is
// c.Sleep(d); tests inject a faster one.
using Waiter = std::function<bool(const ctx::Context& c, std::chrono::milliseconds d)>;

// A replayable generator (splitmix64): the same seed gives the same numbers
// on every platform.
class Rand {
 public:
  explicit Rand(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [0, 1).
  double Float64();
  // Uniform in [0, n); 0 for n == 0.
  std::uint64_t Below(std::uint64_t n);

 private:
  std::uint64_t state_;
};

struct LinkConfig {
  int MinLatencyMs = 0;
  int MaxLatencyMs = 0;
  double LossRate = 0;  // probability of losing a frame per transmission
  bool Offline = false;
};

struct Received {
  const message::LinkFrame* Frame = nullptr;  // the transmitted frame (not owned)
  int LatencyMs = 0;
  std::uint64_t Sequence = 0;  // the link's transmission count after this one
};

// Counters of a link; they only grow.
struct LinkCounters {
  std::int64_t Sent = 0;
  std::int64_t Dropped = 0;
  std::int64_t Retransmitted = 0;
  std::int64_t LatencySumMs = 0;
  std::uint64_t Seq = 0;
};

class Link {
 public:
  // Takes cfg as it is; NewLink normalises it.
  Link(LinkConfig cfg, Waiter wait);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ErrTimeout when c has ended before or during the wait, ErrLinkDown when
  // the link is offline, ErrLinkLost when the loss test fails.
  Result<Received> Transmit(const ctx::Context& c, const message::LinkFrame* frame);
  // True when err holds ErrLinkLost or ErrLinkDown (a time-out is not retried).
  bool ShouldRetransmit(const Error& err) const;
  void NoteRetransmit();

  LinkConfig Config() const;
  LinkCounters Counters() const;

 private:
  mutable std::mutex mu_;
  LinkConfig cfg_;
  Rand rng_{linkRandSeed};
  LinkCounters counters_;
  Waiter wait_;
};

int clampInt(int v, int lo, int hi);

// Latencies of 0 or less become 20 and 50 ms, both are clamped to 5..500 and
// swapped when the maximum is below the minimum; the loss rate is clamped to
// 0..1. An empty wait sleeps on the context.
std::shared_ptr<Link> NewLink(LinkConfig cfg, Waiter wait = {});

}  // namespace vantri::pellory::sspm
