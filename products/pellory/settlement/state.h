// The state machine of one settlement:
//
//   RECEIVED -> CHECKING -> SETTLING -> SETTLED
//        \_________\___________\______> REJECTED
//
// SETTLED and REJECTED are final; a step to the same state is refused.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/text/text.h"

namespace vantri::pellory::settlement {

inline constexpr std::string_view StateReceived = "RECEIVED";
inline constexpr std::string_view StateChecking = "CHECKING";
inline constexpr std::string_view StateSettling = "SETTLING";
inline constexpr std::string_view StateSettled = "SETTLED";
inline constexpr std::string_view StateRejected = "REJECTED";

struct StatusChange {
  std::string From;
  std::string To;
  Time At{};
  std::string Reason;

  bool operator==(const StatusChange&) const = default;
};

// Whether a step from one state to another is allowed.
bool ValidTransition(std::string_view from, std::string_view to);
// The hint shown for a refused step out of `from` ("仅允许: CHECKING / REJECTED").
std::string allowedTargets(std::string_view from);

class StateMachine {
 public:
  explicit StateMachine(std::string initial);

  std::string Current() const;
  // Moves to `to` and records the step, or returns
  // "非法状态转换: <from> -> <to>（<hint>）" and changes nothing.
  Status Transition(std::string_view to, std::string_view reason);
  // The successful steps, oldest first.
  std::vector<StatusChange> History() const;

 private:
  mutable std::mutex mu_;
  std::string current_;
  std::vector<StatusChange> history_;
};

StateMachine NewStateMachine(std::string initial);

}  // namespace vantri::pellory::settlement
