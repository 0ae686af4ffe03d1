// Admission of document parses: a bounded number run at once, each user has
// at most a few of them running or waiting, and only so many wait; beyond
// that a parse is refused at once instead of holding a request thread. One
// user never runs in every slot, and a freed slot goes to the waiting user
// who runs the fewest parses (the longest waiting among equals).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"

namespace vantri::ostrel::knowledge {

class ParseGate {
 public:
  ParseGate(size_t slots, size_t per_user, size_t waiting);

  // Held while one parse runs; leaving the scope frees its slot.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), user_(std::move(o.user_)) { o.gate_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class ParseGate;
    Ticket(ParseGate* g, std::string user) : gate_(g), user_(std::move(user)) {}
    ParseGate* gate_;
    std::string user_;
  };

  // Waits for a slot until c ends. 429 TOO_MANY_REQUESTS when the user
  // already has per_user parses running or waiting, or the waiting line is
  // full.
  Result<Ticket> Enter(const ctx::Context& c, const std::string& user);
  // Parses waiting for a slot.
  size_t Waiting();

 private:
  void leave(const std::string& user);
  // Whether the waiter `seq` of `user` may take a slot now (under mu_).
  bool next(uint64_t seq, const std::string& user) const;

  const size_t slots_, per_user_, running_max_, waiting_max_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  uint64_t seq_ = 0;
  std::map<uint64_t, std::string> line_;           // waiting, by arrival
  std::map<std::string, size_t> by_user_;          // running or waiting
  std::map<std::string, size_t> running_by_user_;  // running
};

}  // namespace vantri::ostrel::knowledge
