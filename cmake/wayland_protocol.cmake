# tolvo_wayland_protocol(<target> <xml> <basename>)
#
# Runs wayland-scanner on a protocol description: <basename>_client.h and
# <basename>_protocol.c land in the build tree; the code is compiled into
# <target> and the header's folder added to its include path.
pkg_get_variable(TOLVO_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT TOLVO_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (package libwayland-bin)")
endif()

function(tolvo_wayland_protocol target xml basename)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/wayland)
  set(header ${out}/${basename}_client.h)
  set(code ${out}/${basename}_protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${TOLVO_WAYLAND_SCANNER} client-header ${xml} ${header}
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${TOLVO_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  target_sources(${target} PRIVATE ${header} ${code})
  target_include_directories(${target} PUBLIC ${out})
endfunction()
