# What `cmake --install` puts in place (PREFIX and DESTDIR honoured): the
# three programs, their manual pages and the README; and the Debian
# package that `make package` builds from the same install with CPack.
include(GNUInstallDirs)

# Installing (and so packaging) takes what is built and builds nothing:
# `make install` and `make package` build the programs alone first, instead
# of every test program that the `all` target holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Compresses `source` into `target` at configure time, and configures
# again when `source` changes.
function(tolvo_gzip source target)
  get_filename_component(folder ${target} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed (${status})")
  endif()
endfunction()

set(tolvo_programs tolvo-helper tolvo-stt tolvo-llm)
foreach(program ${tolvo_programs})
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The pages carry the project version in their title line, and are
  # installed compressed, as Debian's policy has them (gzip -9n: no name
  # or time in the header, so the bytes depend on the page alone). A
  # change to a page configures again (configure_file), which compresses
  # it again.
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  configure_file(${CMAKE_SOURCE_DIR}/doc/man/${program}.1 ${page} @ONLY)
  tolvo_gzip(${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The udev rule that gives the active session's user /dev/uinput (read by udev
# from lib/udev/rules.d under the /usr prefix of the package).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-tolvo-uinput.rules DESTINATION lib/udev/rules.d)
# What Debian's policy asks of every package's documentation folder: the
# copyright file, and the changelog (of a native package: changelog.gz).
# The changelog's newest entry names the project version (a test checks
# that it does).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
tolvo_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvo developers <native@tolvo.app>")
# Debian's control file wants a synopsis under 80 characters and the long
# description in lines of at most 80 (CPack indents each line).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native side of Tolvo push-to-talk dictation")
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The three command-line programs that the Tolvo host application drives."
  "tolvo-helper: the key stream with a swallowed push-to-talk key, typing,"
  "the focused field's text over AT-SPI and muting through PulseAudio, on X11"
  "and on Wayland compositors with a virtual keyboard (sway and others)."
  "tolvo-stt: speech to text on the device, with a neural recognizer of the"
  "Whisper family, with pocketsphinx, or with a local whisper server."
  "tolvo-llm: a local OpenAI-compatible language model server on loopback"
  "behind a JSON request and reply loop.")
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
# espeak-ng gives pocketsphinx the pronunciations of vocabulary words its
# dictionary lacks (tolvo-helper speech --vocabulary); without it such a
# word is left out, with a notice on standard error.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "espeak-ng")
include(CPack)
