# tolvo_embed_plist(<target> <plist file>)
#
# Places the bytes of an information property list in the ELF section
# ".info_plist" of the target's binary, the Linux counterpart of the
# __TEXT,__info_plist section that a macOS linker fills. The section is
# assembled from the file with .incbin, so the binary is rebuilt whenever
# the property list changes.
function(tolvo_embed_plist target plist)
  get_filename_component(plist_abs ${plist} ABSOLUTE)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_info_plist.S)
  file(WRITE ${asm}.in
    "\t.section .info_plist,\"a\",@progbits\n"
    "\t.incbin \"@TOLVO_PLIST_PATH@\"\n"
    "\t.section .note.GNU-stack,\"\",@progbits\n")
  set(TOLVO_PLIST_PATH ${plist_abs})
  configure_file(${asm}.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${plist_abs})
  target_sources(${target} PRIVATE ${asm})
endfunction()
