// The restart queue: a request to close the web listener and bind it again
// (after the page port or the network access changed). Holds one pending
// signal; a second sender waits until the serve loop has taken the first.
#ifndef DMK_SERVER_RESTART_QUEUE_H_
#define DMK_SERVER_RESTART_QUEUE_H_

namespace dmk {

// Puts a signal in the queue, waiting while one is already pending.
void RequestRestart();

// Waits for a signal and takes it. Only the serve loop calls this.
void WaitForRestart();

}  // namespace dmk

#endif  // DMK_SERVER_RESTART_QUEUE_H_
