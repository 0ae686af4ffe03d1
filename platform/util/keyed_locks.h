// One lock per key (a run's project, a rule, a payment id), kept only while
// someone holds or waits for it, so the map never grows with the keys seen.
//
//   util::KeyedLocks<std::string> locks;
//   const auto held = locks.Lock(payment_id);  // released when `held` ends
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vantri::util {

template <class Key, class Compare = std::less<>>
class KeyedLocks {
 public:
  class Held {
   public:
    Held(KeyedLocks& owner, Key key) : owner_(owner), key_(std::move(key)) {
      {
        std::lock_guard lock(owner_.mu_);
        Entry& e = owner_.entries_[key_];
        ++e.users;
        mu_ = e.mu;
      }
      mu_->lock();
    }
    ~Held() {
      mu_->unlock();
      std::lock_guard lock(owner_.mu_);
      if (auto it = owner_.entries_.find(key_); it != owner_.entries_.end() && --it->second.users == 0)
        owner_.entries_.erase(it);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    KeyedLocks& owner_;
    Key key_;
    std::shared_ptr<std::mutex> mu_;
  };

  // Waits for the key's lock; held until the result ends.
  [[nodiscard]] Held Lock(Key key) { return Held(*this, std::move(key)); }

  // The keys held or waited for now.
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    int users = 0;
  };
  std::mutex mu_;
  std::map<Key, Entry, Compare> entries_;
};

}  // namespace vantri::util
