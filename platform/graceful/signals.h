// The stop signals of a program: SIGINT and SIGTERM taken by one thread and
// turned into the end of the main task's wait, beside the administrator
// shutdown route.
//
//   int main() {
//     graceful::BlockStopSignals();          // before any thread exists
//     ... start up, start the listener ...
//     if (graceful::WaitForStop(server->ShutdownRequested()) == graceful::StopCause::kShutdownRoute) ...
//   }
#pragma once

#include "platform/graceful/shutdown.h"

namespace vantri::graceful {

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it, and starts the one thread that takes them. Until WaitForStop
// begins, such a signal ends the process as its default action would (start
// -up has nothing to stop in order and may be stuck, on an unanswering
// database for one); from then on it ends the wait.
void BlockStopSignals();

// What ended the wait.
enum class StopCause { kSignal, kShutdownRoute };

// Waits for SIGINT, SIGTERM (taken by BlockStopSignals' thread) or the
// shutdown signal, whichever comes first. Later signals are swallowed.
StopCause WaitForStop(const Receiver& shutdown);

}  // namespace vantri::graceful
