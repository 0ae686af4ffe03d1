/*
 * Repeats an attempt until it succeeds, fails for an unrelated reason or runs out of tries.
 */
#include "platform/repository/next_number.h"

#include <thread>

#include "platform/repository/user_repository.h"

namespace vantri::repository {

Result<bool> RetryWhileTaken(const std::function<Status()>& attempt, int attempts,
                             const std::function<bool(const Error&)>& taken) {
  for (int i = 0; i < attempts; ++i) {
    auto st = attempt();
    if (st) return true;
    // An empty taken tests as false, leaving duplicate keys as the one retried failure.
    if (!IsDuplicateKey(st.error()) && !(taken && taken(st.error()))) return Fail(st.error());
    std::this_thread::yield();
  }
  return false;
}

}  // namespace vantri::repository
