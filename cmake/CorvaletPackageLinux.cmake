# Install rules and the .deb of the Linux client.
#
# Layout: both programs side by side in a private folder, because the client starts corvalet-term
# from its own folder; the terminal command `corvalet` is a link to corvalet-term on the PATH.
#   /usr/lib/corvalet/corvalet        the desktop client (the menu entry's program)
#   /usr/lib/corvalet/corvalet-term   the terminal launcher and run-tool wrapper
#   /usr/lib/corvalet/corvalet-doctor `corvalet doctor`, which corvalet-term hands over to
#   /usr/bin/corvalet -> ../lib/corvalet/corvalet-term
# plus the desktop entry, the hicolor icons and the AppStream metadata under /usr/share.

# `cmake --install` does not build everything first: scripts/package builds the programs, and
# the test build has built them before its tests run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(corvalet_program_dir lib/corvalet)
set(corvalet_packaging ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS corvalet corvalet-term corvalet-doctor RUNTIME DESTINATION ${corvalet_program_dir})
# A relative link, so that the tree works wherever it is unpacked (the package's staging folder).
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${corvalet_program_dir}/corvalet-term
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/corvalet\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/corvalet\")")

# The entry names the client by its full path, known only when installing (CPack installs under
# its own prefix, /usr, whatever the build's prefix is).
install(CODE "
  set(CORVALET_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${corvalet_program_dir}/corvalet\")
  configure_file(${corvalet_packaging}/linux/corvalet.desktop.in
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/corvalet.desktop\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/corvalet.desktop\")")

# The release date follows SOURCE_DATE_EPOCH when it is set, so that a rebuild is identical.
string(TIMESTAMP CORVALET_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${corvalet_packaging}/linux/com.corvalet.Corvalet.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/com.corvalet.Corvalet.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/com.corvalet.Corvalet.metainfo.xml DESTINATION share/metainfo)

foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${corvalet_packaging}/icons/hicolor/${size}x${size}/corvalet.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${corvalet_packaging}/icons/corvalet.svg DESTINATION share/icons/hicolor/scalable/apps)

# ---- The .deb ----------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvalet)
set(CPACK_PACKAGE_VERSION ${CORVALET_VERSION})
set(CPACK_PACKAGE_VENDOR Corvalet)
set(CPACK_PACKAGE_CONTACT "Corvalet <support@corvalet.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Use your service API keys in Claude Code and Codex")
set(CPACK_PACKAGE_DESCRIPTION
"Corvalet signs you in to your service account, lets you pick one of your API
keys, and sets up Claude Code and Codex to use it on the fastest healthy line,
always with a byte-exact backup of their configuration. The command
`corvalet claude` starts a tool from any terminal with the client's key.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the two programs link decide the dependencies (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The interface is Chinese: without a font with Chinese glyphs the window shows empty boxes.
# xdg-open opens web links and the user's browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "x-terminal-emulator")
set(CPACK_STRIP_FILES TRUE)
include(CPack)
