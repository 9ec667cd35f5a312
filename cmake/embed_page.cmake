# Turns INPUT into a C++ source that defines the page bytes and the hash of
# the page's one inline script, for its Content-Security-Policy (see
# server/front_door.h).

# Base64 of the bytes written as hex digits in HEX; the result goes to OUT.
function(hex_to_base64 HEX OUT)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${HEX}" len)
  set(result "")
  set(pos 0)
  while(pos LESS len)
    math(EXPR left "${len} - ${pos}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${HEX}" ${pos} ${left} chunk)
    math(EXPR nbytes "${left} / 2")
    # Pad the group to three bytes.
    while(left LESS 6)
      string(APPEND chunk "0")
      math(EXPR left "${left} + 1")
    endwhile()
    math(EXPR value "0x${chunk}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      string(APPEND result "${c}")
    endforeach()
    if(nbytes EQUAL 1)
      string(REGEX REPLACE "..$" "==" result "${result}")
    elseif(nbytes EQUAL 2)
      string(REGEX REPLACE ".$" "=" result "${result}")
    endif()
    math(EXPR pos "${pos} + 6")
  endwhile()
  set(${OUT} "${result}" PARENT_SCOPE)
endfunction()

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")

# The script's text lies between the first "<script>" and the "</script>"
# after it; the page has exactly one script and no other.
file(READ ${INPUT} text)
string(FIND "${text}" "<script>" open)
string(FIND "${text}" "</script>" close REVERSE)
if(open EQUAL -1 OR close EQUAL -1 OR close LESS open)
  message(FATAL_ERROR "${INPUT}: no <script>...</script> found")
endif()
math(EXPR start "${open} + 8")
math(EXPR count "${close} - ${start}")
string(SUBSTRING "${text}" ${start} ${count} script)
string(FIND "${script}" "<script" again)
if(NOT again EQUAL -1)
  message(FATAL_ERROR "${INPUT}: the page must hold one script only")
endif()
string(SHA256 script_sha "${script}")
hex_to_base64(${script_sha} script_hash)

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
std::string_view pageScriptHash() { return \"sha256-${script_hash}\"; }
}  // namespace dmk
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
