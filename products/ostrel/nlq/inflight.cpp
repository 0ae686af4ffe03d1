/*
 * Counts each user's running questions in a map under one mutex; TryAcquire adds one and hands out
 * a Slot, whose destructor calls release.
 */
#include "products/ostrel/nlq/inflight.h"

namespace vantri::ostrel::nlq {

std::optional<UserInFlightLimiter::Slot> UserInFlightLimiter::TryAcquire(const std::string& user) {
  std::lock_guard lock(mu_);
  size_t& n = counts_[user];
  // As per_user_ is at least 1, a zero entry just made for a new user is never refused and left
  // behind.
  if (n >= per_user_) return std::nullopt;
  ++n;
  return Slot(this, user);
}

size_t UserInFlightLimiter::InFlight(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(user);
  return it == counts_.end() ? 0 : it->second;
}

void UserInFlightLimiter::release(const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(user);
  if (it == counts_.end()) return;
  // Users without a question in flight hold no entry.
  if (--it->second == 0) counts_.erase(it);
}

}  // namespace vantri::ostrel::nlq
