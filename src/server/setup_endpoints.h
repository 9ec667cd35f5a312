// The first-run setup endpoints: finding game folders (GET /api/setup/scan),
// inspecting a folder's Remote Admin set-up (POST /api/setup/check) and
// storing the result (POST /api/setup/save), turning Remote Admin on when
// asked. The route table puts the setup gate in front of all three.
#ifndef DMK_SERVER_SETUP_ENDPOINTS_H_
#define DMK_SERVER_SETUP_ENDPOINTS_H_

#include "server/http_types.h"

namespace dmk {

void setupScanEndpoint(const Request& r, Response* w);
void setupCheckEndpoint(const Request& r, Response* w);
// Asks the serve loop for a listener restart 0.5 s after answering a save
// that changed the page port or the network access.
void setupSaveEndpoint(const Request& r, Response* w);

// How many listener restarts saves have scheduled so far. For tests only.
int RestartsScheduledForTesting();

}  // namespace dmk

#endif  // DMK_SERVER_SETUP_ENDPOINTS_H_
