# The Debian package: `cpack -G DEB` in a build folder (scripts/package) makes
# dunmark_VERSION_ARCH.deb with the program in /usr/bin and the README, the
# licence and the Debian copyright file in /usr/share/doc/dunmark. Its library
# dependencies are worked out by dpkg-shlibdeps from Debian's own packages.
include(GNUInstallDirs)

set(DMK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/dunmark)

# The copyright file in Debian's machine-readable form, around LICENSE.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DMK_LICENSE_TEXT)
string(STRIP "${DMK_LICENSE_TEXT}" DMK_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" DMK_LICENSE_TEXT "${DMK_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " DMK_LICENSE_TEXT "${DMK_LICENSE_TEXT}")
set(DMK_COPYRIGHT ${CMAKE_CURRENT_BINARY_DIR}/generated/copyright)
file(WRITE ${DMK_COPYRIGHT}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Dunmark\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 The Dunmark developers\n"
  "License: MIT\n"
  " ${DMK_LICENSE_TEXT}\n")

install(TARGETS dunmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE ${DMK_COPYRIGHT} DESTINATION ${DMK_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dunmark)
set(CPACK_PACKAGE_VENDOR "The Dunmark developers")
set(CPACK_PACKAGE_CONTACT "The Dunmark developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web administration page for a Joint Operations game server")
set(CPACK_PACKAGE_DESCRIPTION
  "Dunmark runs beside a Joint Operations dedicated server (JointOps.exe under
Wine) on the same PC and serves a local web page to administer it through the
game's Remote Admin port: live state, players, maps and rotation, game
settings with backups, start and stop, repeated messages and a chat bot.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian orders 1.0.0~beta.1 before 1.0.0, as the program's 1.0.0-beta.1 is.
set(CPACK_DEBIAN_PACKAGE_VERSION "1.0.0~beta.1")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open shows the page; the game itself runs under Wine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine")
include(CPack)
