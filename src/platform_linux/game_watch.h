// Whether the game runs, for readers that need only yes or no and can take an
// answer up to a second old (the state document, polled by every open page).
// While it is asked for, a background task keeps the answer fresh: while the
// game runs it holds a pidfd of each game process and rechecks only those
// (a pidfd names one process instance, so a reused process id never counts),
// otherwise it looks for the game with joPIDs twice a second. Nobody asking
// for a while lets the task sleep. Stop and everything that acts on the
// processes keep using joPIDs.
#ifndef DMK_PLATFORM_LINUX_GAME_WATCH_H_
#define DMK_PLATFORM_LINUX_GAME_WATCH_H_

#include "absl/time/time.h"

namespace dmk {

// The oldest answer gameRunningWatched gives.
inline constexpr absl::Duration kGameWatchMaxAge = absl::Seconds(1);

// True when the game ran at a moment at most kGameWatchMaxAge ago (and it was
// not seen to end since). Asks joPIDs itself when the watcher has no answer
// that fresh (the first call, or after a pause in asking).
bool gameRunningWatched();

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_GAME_WATCH_H_
