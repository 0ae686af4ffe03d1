// A bound on the questions one user has in flight at once.
//
//   auto slot = limiter.TryAcquire(user_id);
//   if (!slot) return 429;   // the user's earlier questions still run
//   ... answer the question; the slot is given back when `slot` ends ...
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vantri::ostrel::nlq {

class UserInFlightLimiter {
 public:
  // `per_user` at least 1.
  explicit UserInFlightLimiter(size_t per_user) : per_user_(per_user < 1 ? 1 : per_user) {}

  // Held while one question runs; gives its place back when it ends.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), user_(std::move(o.user_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(user_);
    }

   private:
    friend class UserInFlightLimiter;
    Slot(UserInFlightLimiter* owner, std::string user) : owner_(owner), user_(std::move(user)) {}
    UserInFlightLimiter* owner_;
    std::string user_;
  };

  // None when the user already has the limit in flight.
  std::optional<Slot> TryAcquire(const std::string& user);
  size_t Limit() const { return per_user_; }
  size_t InFlight(const std::string& user) const;

 private:
  void release(const std::string& user);

  const size_t per_user_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> counts_;
};

}  // namespace vantri::ostrel::nlq
