# Stages the package and the install for package_test.cpp (a CTest fixture):
#   STAGE_DIR/deb/tolvo_*.deb   the Debian package, as `make package` builds it
#   STAGE_DIR/unpacked/         that package's files, unpacked
#   STAGE_DIR/destdir/usr/...   `cmake --install` with DESTDIR and --prefix /usr
# Any step that fails ends the script with an error, so the tests that
# need the stage do not run on a half-made one.
foreach(var BUILD_DIR STAGE_DIR CPACK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage_package.cmake needs -D${var}=...")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/deb ${STAGE_DIR}/unpacked)
run_step("cpack" ${CPACK} -G DEB -B ${STAGE_DIR}/deb --config ${BUILD_DIR}/CPackConfig.cmake)
file(GLOB debs ${STAGE_DIR}/deb/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} .deb files in ${STAGE_DIR}/deb, not one")
endif()
run_step("dpkg-deb -x" dpkg-deb -x ${debs} ${STAGE_DIR}/unpacked)
run_step("cmake --install" ${CMAKE_COMMAND} -E env DESTDIR=${STAGE_DIR}/destdir
  ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
