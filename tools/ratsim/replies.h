// Every text the simulated Remote Admin sends, in one place: login verdicts,
// command replies and status lines. The shapes follow the game server's:
// "OK - ..." and "ERROR - ..." status lines, "USAGE: ..." hints, and lists of
// "name = value", "N: file.bms" and column rows.
#ifndef RATSIM_REPLIES_H_
#define RATSIM_REPLIES_H_

namespace ratsim::replies {

// Login.
inline constexpr char kLoginOk[] = "OK - Logged in as %s";
inline constexpr char kLoginFailed[] = "ERROR - Login failed";

// Generic.
inline constexpr char kUnknownCommand[] = "ERROR - Unknown command: %s";
inline constexpr char kAccessDenied[] = "ERROR - Access denied: your rights do not allow %s";

// GET.
inline constexpr char kGetUsage[] = "USAGE: GET <GAMESTATE|GAMESETTINGS>";
inline constexpr char kStateLine[] = "Current State = %s";
inline constexpr char kStatePlaying[] = "PLAYING";
inline constexpr char kStateMenu[] = "MENU";
inline constexpr char kGameTypeLine[] = "Game Type = %s";
inline constexpr char kPlayersLine[] = "Players = %d/%d";
inline constexpr char kTimeLeftLine[] = "Time Left = %d:%02d";
inline constexpr char kLoadingLine[] = "Loading next mission...";

// SET.
inline constexpr char kSetUsage[] = "USAGE: SET <setting> <value>";
inline constexpr char kSetDone[] = "OK - %s set to %s";
inline constexpr char kSetUnknown[] = "ERROR - Unknown setting: %s";

// MISSION.
inline constexpr char kMissionUsage[] =
    "USAGE: MISSION <LIST|ADD <file.bms>|REMOVE <index>|SETNEXT <index>|CYCLE>";
inline constexpr char kMissionLine[] = "%d: %s";
inline constexpr char kMissionCurrentMark[] = "  <-- CURRENT MISSION";
inline constexpr char kMissionNextMark[] = "  <-- NEXT";
inline constexpr char kMissionAdded[] = "OK - Entry Added: %s";
inline constexpr char kMissionNotFound[] = "ERROR - Mission Not Found: %s";
inline constexpr char kMissionRemoved[] = "OK - Entry Removed: %s";
inline constexpr char kMissionRemoveCurrent[] = "ERROR - Cannot remove the current mission";
inline constexpr char kMissionNextSet[] = "OK - Next mission set to %s";
inline constexpr char kMissionCycling[] = "OK - Cycling to %s";
inline constexpr char kMissionBadIndex[] = "ERROR - No mission with index %s";
inline constexpr char kMissionEmpty[] = "ERROR - The mission list is empty";

// PLAYER.
inline constexpr char kPlayerUsage[] =
    "USAGE: PLAYER <LIST|PUNT|BAN|SWAPTEAM|KILL|ZEROSCORE> <index>";
inline constexpr char kPlayerHeader[] = "%-20s %5s %5s %6s %6s %7s %5s";
inline constexpr char kPlayerRow[] = "%-20s %5d %5d %6d %6d %7d %5d";
inline constexpr char kHostName[] = "Host";
inline constexpr char kPlayerBadIndex[] = "ERROR - No player with index %s";
inline constexpr char kPlayerPunted[] = "OK - %s was kicked from the server";
inline constexpr char kPlayerBanned[] = "OK - %s was banned from the server";
inline constexpr char kPlayerSwapped[] = "OK - %s moved to team %d";
inline constexpr char kPlayerKilled[] = "OK - %s was killed";
inline constexpr char kPlayerZeroed[] = "OK - Score of %s set to zero";

// WEAPON.
inline constexpr char kWeaponUsage[] = "USAGE: WEAPON <LIST|SET <index|ALL> <ALWAYS|NEVER|ARMORY>>";
inline constexpr char kWeaponLine[] = "%d: %s = %s";
inline constexpr char kWeaponSet[] = "OK - %s set to %s";
inline constexpr char kWeaponAllSet[] = "OK - All weapons set to %s";
inline constexpr char kWeaponBadIndex[] = "ERROR - No weapon with index %s";

// CHAT.
inline constexpr char kChatUsage[] = "USAGE: CHAT <GET|SEND <text>>";
inline constexpr char kChatSent[] = "OK - Chat sent";
inline constexpr char kChatCount[] = "OK - %d chat lines";
inline constexpr char kChatRight[] = "CHAT";
// How a player's line shows in the chat window.
inline constexpr char kChatPlayerLine[] = "%s: %s";

}  // namespace ratsim::replies

#endif  // RATSIM_REPLIES_H_
