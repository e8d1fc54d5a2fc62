# What `cmake --install` puts in place (PREFIX and DESTDIR honoured): the
# three programs, their manual pages and the README; and the Debian
# package that `make package` builds from the same install with CPack.
include(GNUInstallDirs)

# Installing (and so packaging) takes what is built and builds nothing:
# `make install` and `make package` build the programs alone first, instead
# of every test program that the `all` target holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(tolvo_programs tolvo-helper tolvo-stt tolvo-llm)
foreach(program ${tolvo_programs})
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The pages carry the project version in their title line.
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  configure_file(${CMAKE_SOURCE_DIR}/doc/man/${program}.1 ${page} @ONLY)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The udev rule that gives the active session's user /dev/uinput (read by udev
# from lib/udev/rules.d under the /usr prefix of the package).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-tolvo-uinput.rules DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvo developers <native@tolvo.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "push-to-talk dictation, native side: key stream, typing, speech to text, local language model")
set(CPACK_PACKAGE_DESCRIPTION
  "The three command-line programs that the Tolvo host application drives: tolvo-helper (X11 key stream with a swallowed push-to-talk key, typing, AT-SPI context, PulseAudio mute), tolvo-stt (speech to text on the device with pocketsphinx) and tolvo-llm (a local OpenAI-compatible model server on loopback).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries' packages come from the binaries' shared-library needs.
# Named here are what no binary links: the speech model, which is data, and
# libcurl, which the programs open at run time only when they talk to a
# local server; 7.85.0 brought CURLOPT_PROTOCOLS_STR, the newest option
# used (common/loopback_http.cpp).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, libcurl4 (>= 7.85.0)")
include(CPack)
