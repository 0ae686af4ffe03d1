/*
 * Limits calls with one token bucket per key, built from provider and caller. RateLimiter finds or
 * creates the bucket under its map lock, then takes the token under the bucket's own lock, so
 * callers of different buckets wait for each other only during the lookup.
 */
#include "platform/llm/limiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vantri::llm {

TokenBucket::TokenBucket(double rate_per_second, int burst, SteadyClock::time_point now)
    : rate_(rate_per_second), burst_(burst), tokens_(burst), last_(now) {}

bool TokenBucket::Allow(SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  // Callers read the clock before locking, so an older time can arrive late; it must not reduce
  // tokens. At 1 token a second, 2.5 seconds add 2.5: two calls pass and 0.5 remains.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

// The cap keeps the cast within int. An rpm of 0.5 gives burst 1, refilled in 120 seconds.
RateLimiter::RateLimiter(bool enabled, double rpm, NowFunc now)
    : enabled_(enabled && rpm > 0),
      rpm_(enabled_ ? rpm : 0),
      burst_(enabled_ ? std::max(1, static_cast<int>(std::floor(std::min(rpm, 2e9)))) : 0),
      now_(std::move(now)) {}

bool RateLimiter::Allow(std::string_view provider, std::string_view apiKey) {
  if (!enabled_) return true;
  std::string key(provider);
  if (!apiKey.empty()) {
    key += ':';
    key += apiKey;
  }
  auto now = now_ ? now_() : SteadyClock::now();
  std::shared_ptr<TokenBucket> bucket;
  {
    std::lock_guard lock(mu_);
    auto it = limiters_.find(key);
    if (it == limiters_.end()) it = limiters_.emplace(key, std::make_shared<TokenBucket>(rpm_ / 60.0, burst_, now)).first;
    bucket = it->second;
  }
  return bucket->Allow(now);
}

std::shared_ptr<RateLimiter> NewRateLimiter(bool enabled, double rpm) {
  return std::make_shared<RateLimiter>(enabled, rpm);
}

bool LimiterAllow(const std::shared_ptr<RateLimiter>& limiter, std::string_view provider, std::string_view apiKey) {
  return !limiter || limiter->Allow(provider, apiKey);
}

bool LimiterEnabled(const std::shared_ptr<RateLimiter>& limiter) { return limiter && limiter->Enabled(); }

}  // namespace vantri::llm
