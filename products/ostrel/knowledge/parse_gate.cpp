/*
 * Admits parses under one mutex. Enter counts the user in by_user_, queues a sequence number in
 * line_ and waits until next() grants it a slot; the Ticket it returns gives the slot back through
 * leave(), which wakes the waiters to check their turn again.
 */
#include "products/ostrel/knowledge/parse_gate.h"

#include <chrono>

#include "platform/ierr/ierr.h"

namespace vantri::ostrel::knowledge {

namespace {
Error busy(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "TOO_MANY_REQUESTS", 429);
}
}  // namespace

// Zero slots or a zero per-user limit becomes 1. With 4 slots one user may run 3 parses; with 1
// slot the cap stays 1, or nothing could run.
ParseGate::ParseGate(size_t slots, size_t per_user, size_t waiting)
    : slots_(slots == 0 ? 1 : slots),
      per_user_(per_user == 0 ? 1 : per_user),
      running_max_(slots_ > 1 ? slots_ - 1 : 1),
      waiting_max_(waiting) {}

ParseGate::Ticket::~Ticket() {
  if (gate_) gate_->leave(user_);
}

bool ParseGate::next(uint64_t seq, const std::string& user) const {
  if (running_ >= slots_) return false;
  auto running = [&](const std::string& u) {
    const auto it = running_by_user_.find(u);
    return it == running_by_user_.end() ? size_t{0} : it->second;
  };
  const size_t own = running(user);
  if (own >= running_max_) return false;
  // Waiters whose user runs fewer parses go first, then the longest
  // waiting; this one goes when a free slot is left after them.
  size_t before = 0;
  for (const auto& [other_seq, other_user] : line_) {
    if (other_seq == seq) continue;
    const size_t theirs = running(other_user);
    if (theirs < running_max_ && (theirs < own || (theirs == own && other_seq < seq))) ++before;
  }
  // With one slot free, a user running 2 parses yields to a waiter running none: before is 1, and
  // 1 < 1 fails.
  return before < slots_ - running_;
}

Result<ParseGate::Ticket> ParseGate::Enter(const ctx::Context& c, const std::string& user) {
  std::unique_lock lock(mu_);
  if (by_user_[user] >= per_user_) {
    return Fail(busy("同一用户同时解析的文档过多（上限 " + std::to_string(per_user_) + "），请稍后重试"));
  }
  const uint64_t seq = ++seq_;
  if (!next(seq, user) && line_.size() >= waiting_max_) {
    // The lookup above created a zero entry for a new user; a refusal must not leave it behind.
    if (by_user_[user] == 0) by_user_.erase(user);
    return Fail(busy("文档解析繁忙，请稍后重试"));
  }
  ++by_user_[user];
  line_.emplace(seq, user);
  while (!next(seq, user)) {
    if (c.Done()) {
      line_.erase(seq);
      if (--by_user_[user] == 0) by_user_.erase(user);
      cv_.notify_all();
      return Fail(c.Err() ? c.Err() : busy("文档解析繁忙，请稍后重试"));
    }
    // Nothing here notifies cv_ when c ends, so the timed wait looks again every 50 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  line_.erase(seq);
  ++running_;
  ++running_by_user_[user];
  return Ticket(this, user);
}

size_t ParseGate::Waiting() {
  std::lock_guard lock(mu_);
  return line_.size();
}

void ParseGate::leave(const std::string& user) {
  {
    std::lock_guard lock(mu_);
    --running_;
    if (auto it = running_by_user_.find(user); it != running_by_user_.end() && --it->second == 0)
      running_by_user_.erase(it);
    if (auto it = by_user_.find(user); it != by_user_.end() && --it->second == 0) by_user_.erase(it);
  }
  // Every waiter looks: the one whose turn it is may be any of them.
  cv_.notify_all();
}

}  // namespace vantri::ostrel::knowledge
