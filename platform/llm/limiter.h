// Token buckets per provider and caller: at most `rpm` calls a minute with
// bursts up to `burst`. Never blocks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/llm/breaker.h"

namespace vantri::llm {

// Holds up to burst tokens, starts full, refills at rate tokens a second.
class TokenBucket {
 public:
  TokenBucket(double rate_per_second, int burst, SteadyClock::time_point now);
  // Takes one token when there is one.
  bool Allow(SteadyClock::time_point now);

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  SteadyClock::time_point last_;
};

class RateLimiter {
 public:
  // Disabled when enabled is false or rpm <= 0; burst = whole part of rpm, at least 1.
  RateLimiter(bool enabled, double rpm, NowFunc now = {});

  // One token of the bucket "provider:caller" (or "provider" for an empty caller).
  bool Allow(std::string_view provider, std::string_view apiKey);
  bool Enabled() const { return enabled_; }
  int Burst() const { return burst_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>, std::less<>> limiters_;
  bool enabled_;
  double rpm_;
  int burst_;
  NowFunc now_;
};

std::shared_ptr<RateLimiter> NewRateLimiter(bool enabled, double rpm);

// Null-safe forms: an absent limiter allows everything and is not enabled.
bool LimiterAllow(const std::shared_ptr<RateLimiter>& limiter, std::string_view provider, std::string_view apiKey);
bool LimiterEnabled(const std::shared_ptr<RateLimiter>& limiter);

}  // namespace vantri::llm
