/*
 * Keeps the rules for moving a settlement between states and applies them under a lock. Transition
 * asks ValidTransition first, then appends to the history and moves the current state while still
 * holding the mutex, so no reader sees a step half done. The rules and the hints of allowedTargets
 * are separate lists: a new step must be entered in both.
 */
#include "products/pellory/settlement/state.h"

namespace vantri::pellory::settlement {

bool ValidTransition(std::string_view from, std::string_view to) {
  if (from == StateReceived) return to == StateChecking || to == StateRejected;
  if (from == StateChecking) return to == StateSettling || to == StateRejected;
  if (from == StateSettling) return to == StateSettled || to == StateRejected;
  return false;
}

std::string allowedTargets(std::string_view from) {
  if (from == StateReceived) return "仅允许: CHECKING / REJECTED";
  if (from == StateChecking) return "仅允许: SETTLING / REJECTED";
  if (from == StateSettling) return "仅允许: SETTLED / REJECTED";
  if (from == StateSettled || from == StateRejected) return "终态，不可再转";
  return "未知状态";
}

// The initial name is not checked; from an unknown one, each step is refused with the hint 未知状态.
StateMachine::StateMachine(std::string initial) : current_(std::move(initial)) {}

StateMachine NewStateMachine(std::string initial) { return StateMachine(std::move(initial)); }

std::string StateMachine::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status StateMachine::Transition(std::string_view to, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!ValidTransition(current_, to)) {
    return Fail(NewError("非法状态转换: " + current_ + " -> " + std::string(to) + "（" + allowedTargets(current_) +
                         "）"));
  }
  // Recorded before current_ changes, because the entry needs the state being left.
  history_.push_back({current_, std::string(to), text::Now(), std::string(reason)});
  current_ = std::string(to);
  return {};
}

std::vector<StatusChange> StateMachine::History() const {
  std::lock_guard lock(mu_);
  return history_;
}

}  // namespace vantri::pellory::settlement
