// The orderly end of the process on SIGTERM and SIGINT: a signal handler that
// only writes the signal's number to a pipe, and a task that reads it, runs
// the work due before the exit (saving what is not saved yet, within a bound)
// and then ends the process by the same signal.
#ifndef DMK_MAIN_ORDERLY_END_H_
#define DMK_MAIN_ORDERLY_END_H_

namespace dmk {

// The work due before any orderly exit (also the quit request's): saves the
// player statistics when they changed, waiting at most a short time.
void beforeExit();

// Installs the handlers for SIGTERM and SIGINT and starts the task that
// answers them. Called once at start-up, before the background tasks.
void InstallOrderlyEnd();

}  // namespace dmk

#endif  // DMK_MAIN_ORDERLY_END_H_
