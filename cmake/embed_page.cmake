# Turns INPUT into a C++ source that defines the page bytes (see server/page.h).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f])" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from web/index.html at build time. Do not edit.
#include <cstddef>
#include <string_view>

namespace dmk {
namespace {
const unsigned char kPageBytes[] = {
${bytes}0x00};
}  // namespace
std::string_view pageBytes() {
  return std::string_view(reinterpret_cast<const char*>(kPageBytes), ${size});
}
}  // namespace dmk
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
