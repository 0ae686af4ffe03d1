// A number taken as the largest stored plus one (a run number, a version)
// and written under a unique key, which a concurrent writer may fill first:
// the loser reads again and takes the next one. Each round at least one
// writer wins, so many writers at once all get a number.
//
//   VT_TRY(bool stored, repository::RetryWhileTaken([&]() -> Status {
//     VT_TRY(auto max, runs->MaxRunNumber(c, id));
//     run.RunNumber = max + 1;
//     return runs->Create(c, run);
//   }));
//   if (!stored) return Fail(Conflict("..."));  // the caller's own 409
#pragma once

#include <functional>

#include "platform/ierr/error.h"

namespace vantri::repository {

inline constexpr int kNumberAttempts = 64;

// Runs `attempt` again while it fails on a unique key (IsDuplicateKey) or,
// when given, an error `taken` tells lost the number, at most `attempts`
// times: true once it succeeded, false when every try lost, its own error
// when it failed otherwise.
Result<bool> RetryWhileTaken(const std::function<Status()>& attempt, int attempts = kNumberAttempts,
                             const std::function<bool(const Error&)>& taken = nullptr);

}  // namespace vantri::repository
