// The orderly end of the process on SIGTERM and SIGINT: every thread keeps
// the two signals blocked, and one task takes them with sigwait, runs the
// quit hooks (saving what is not saved yet, within their bound, as a quit
// request does) and then ends the process by the same signal. No work runs in a signal handler,
// and a thread asleep in a lock wait cannot swallow the signal.
#ifndef DMK_MAIN_ORDERLY_END_H_
#define DMK_MAIN_ORDERLY_END_H_

namespace dmk {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later. Called first thing in main, before any thread exists; a
// signal that comes before InstallOrderlyEnd waits for it.
void BlockEndSignals();

// Starts the task that answers the blocked end signals. Called once at
// start-up, before the background tasks.
void InstallOrderlyEnd();

}  // namespace dmk

#endif  // DMK_MAIN_ORDERLY_END_H_
