#include "products/ostrel/knowledge/parse_gate.h"

#include <chrono>

#include "platform/ierr/ierr.h"

namespace vantri::ostrel::knowledge {

namespace {
Error busy(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "TOO_MANY_REQUESTS", 429);
}
}  // namespace

ParseGate::ParseGate(size_t slots, size_t per_user, size_t waiting)
    : slots_(slots == 0 ? 1 : slots), per_user_(per_user == 0 ? 1 : per_user), waiting_max_(waiting) {}

ParseGate::Ticket::~Ticket() {
  if (gate_) gate_->leave(user_);
}

Result<ParseGate::Ticket> ParseGate::Enter(const ctx::Context& c, const std::string& user) {
  std::unique_lock lock(mu_);
  if (by_user_[user] >= per_user_) {
    return Fail(busy("同一用户同时解析的文档过多（上限 " + std::to_string(per_user_) + "），请稍后重试"));
  }
  if (running_ >= slots_ && waiting_ >= waiting_max_) {
    if (by_user_[user] == 0) by_user_.erase(user);
    return Fail(busy("文档解析繁忙，请稍后重试"));
  }
  ++by_user_[user];
  ++waiting_;
  while (running_ >= slots_) {
    if (c.Done()) {
      --waiting_;
      if (--by_user_[user] == 0) by_user_.erase(user);
      return Fail(c.Err() ? c.Err() : busy("文档解析繁忙，请稍后重试"));
    }
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --waiting_;
  ++running_;
  return Ticket(this, user);
}

void ParseGate::leave(const std::string& user) {
  {
    std::lock_guard lock(mu_);
    --running_;
    if (auto it = by_user_.find(user); it != by_user_.end() && --it->second == 0) by_user_.erase(it);
  }
  cv_.notify_one();
}

}  // namespace vantri::ostrel::knowledge
