// Ending the program on request (the quit endpoint): the answer goes out
// first, then after a short pause the registered quit hooks run, bounded in
// time, and the process ends with status 0. Nothing else is saved or closed;
// the game server keeps running.
#ifndef DMK_SERVER_QUIT_H_
#define DMK_SERVER_QUIT_H_

#include <functional>

#include "absl/time/time.h"

namespace dmk {

inline constexpr absl::Duration kQuitDelay = absl::Milliseconds(300);
inline constexpr absl::Duration kQuitHookLimit = absl::Seconds(2);

// Adds work to do before the program ends through quit (the bot saves its
// statistics). Hooks run one after another, in the order added, on the exit
// task; the program ends when they are done or after kQuitHookLimit in all,
// whichever comes first. A hook must not call quitAfter.
void addQuitHook(std::function<void()> hook);

// Runs the quit hooks one after another on a task of their own and waits for
// them at most kQuitHookLimit. The quit request runs them before it ends the
// process; so does the end on SIGTERM and SIGINT.
void runQuitHooks();

// Starts a task that waits `delay`, runs the quit hooks and ends the process
// with status 0. Returns at once; a second call while one waits does nothing.
void quitAfter(absl::Duration delay);

// Test hooks: replace the process exit (null restores it); forget the hooks
// and a pending quit.
void SetExitForTesting(std::function<void(int)> exit_fn);
void ResetQuitForTesting();

}  // namespace dmk

#endif  // DMK_SERVER_QUIT_H_
