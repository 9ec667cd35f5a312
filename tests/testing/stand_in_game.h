// A stand-in for the game server process: a copy of sleep named JointOps.exe
// in a test's game folder. While it exists, joPIDs sees only processes started
// from that folder, so tests never touch other tests' stand-ins.
#ifndef DMK_TESTING_STAND_IN_GAME_H_
#define DMK_TESTING_STAND_IN_GAME_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace dmk::testing {

class StandInGame {
 public:
  // Writes `folder`/JointOps.exe and limits joPIDs to that folder.
  explicit StandInGame(const std::string& folder);
  // Kills what Start started and lifts the limit.
  ~StandInGame();
  StandInGame(const StandInGame&) = delete;
  StandInGame& operator=(const StandInGame&) = delete;

  // Starts the stand-in and waits until joPIDs finds it; fails the test when
  // that has not happened within 60 seconds.
  void Start();

 private:
  std::string folder_;
  std::vector<pid_t> children_;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_STAND_IN_GAME_H_
