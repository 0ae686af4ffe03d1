/*
 * Decides the fate of simulated transmissions with a seeded generator. Transmit draws loss and
 * latency under the lock, waits without it, then locks again to count the delivery. NewLink puts
 * the bounds in order first, which Transmit relies on when it subtracts them.
 */
#include "products/pellory/sspm/link.h"

#include <algorithm>
#include <utility>

namespace vantri::pellory::sspm {

std::uint64_t Rand::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeping the top 53 bits fits a double's precision exactly, so the product cannot round up to
// 1.0.
double Rand::Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

std::uint64_t Rand::Below(std::uint64_t n) {
  if (n == 0) return 0;
  // Reject the few values that would make the low residues more likely.
  const std::uint64_t threshold = (0 - n) % n;
  while (true) {
    std::uint64_t r = Next();
    // For n = 5 the threshold is 2^64 mod 5 = 1, so only r = 0 is redrawn and the values left
    // split evenly over the five remainders.
    if (r >= threshold) return r % n;
  }
}

Link::Link(LinkConfig cfg, Waiter wait) : cfg_(cfg), wait_(std::move(wait)) {
  if (!wait_) wait_ = [](const ctx::Context& c, std::chrono::milliseconds d) { return c.Sleep(d); };
}

std::shared_ptr<Link> NewLink(LinkConfig cfg, Waiter wait) {
  if (cfg.MinLatencyMs <= 0) cfg.MinLatencyMs = defaultMinLatencyMs;
  if (cfg.MaxLatencyMs <= 0) cfg.MaxLatencyMs = defaultMaxLatencyMs;
  cfg.MinLatencyMs = std::clamp(cfg.MinLatencyMs, minLatencyBoundMs, maxLatencyBoundMs);
  cfg.MaxLatencyMs = std::clamp(cfg.MaxLatencyMs, minLatencyBoundMs, maxLatencyBoundMs);
  if (cfg.MaxLatencyMs < cfg.MinLatencyMs) std::swap(cfg.MinLatencyMs, cfg.MaxLatencyMs);
  if (cfg.LossRate < 0) cfg.LossRate = 0;
  if (cfg.LossRate > 1) cfg.LossRate = 1;
  return std::make_shared<Link>(cfg, std::move(wait));
}

Result<Received> Link::Transmit(const ctx::Context& c, const message::LinkFrame* frame) {
  if (c.Done()) return Fail(ErrTimeout);
  int latency = 0;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (cfg_.Offline) return Fail(ErrLinkDown);
    if (rng_.Float64() < cfg_.LossRate) {
      ++counters_.Dropped;
      return Fail(ErrLinkLost);
    }
    // The + 1 below makes the maximum reachable: 20..50 draws from 31 values, and equal bounds
    // draw from one.
    auto span = static_cast<std::uint64_t>(cfg_.MaxLatencyMs - cfg_.MinLatencyMs);
    latency = cfg_.MinLatencyMs + static_cast<int>(rng_.Below(span + 1));
    // Numbered before the wait, so a frame whose wait is cut short still uses up its number.
    seq = ++counters_.Seq;
  }
  if (!wait_(c, std::chrono::milliseconds(latency))) return Fail(ErrTimeout);
  {
    std::lock_guard lock(mu_);
    ++counters_.Sent;
    counters_.LatencySumMs += latency;
  }
  return Received{frame, latency, seq};
}

bool Link::ShouldRetransmit(const Error& err) const {
  if (!err) return false;
  return Is(err, ErrLinkLost) || Is(err, ErrLinkDown);
}

void Link::NoteRetransmit() {
  std::lock_guard lock(mu_);
  ++counters_.Retransmitted;
}

LinkConfig Link::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

LinkCounters Link::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace vantri::pellory::sspm
