// The map endpoints behind the login: the map files of the game folder with
// the rotation list (GET /api/maps), replacing the rotation list (POST
// /api/rotation) and repairing map file names (POST /api/fixnames).
#ifndef DMK_SERVER_MAPS_ENDPOINTS_H_
#define DMK_SERVER_MAPS_ENDPOINTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

inline constexpr size_t kMaxRotation = 400;

void mapsEndpoint(const Request& r, Response* w, const session& s);
void rotationEndpoint(const Request& r, Response* w, const session& s);
void fixNamesEndpoint(const Request& r, Response* w, const session& s);

// `text` in double quotes with backslash escapes for quotes, backslashes,
// control characters, invalid UTF-8 bytes and unprintable code points.
std::string quoteText(std::string_view text);

}  // namespace dmk

#endif  // DMK_SERVER_MAPS_ENDPOINTS_H_
