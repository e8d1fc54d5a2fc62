# Shared pieces of the programs' build.

# tolvo_split_sources(<core var> <backend var> <backend name regex> <folders...>)
#
# Globs the .cpp files of the given folders (relative to the calling
# CMakeLists.txt) and splits them: a file whose name matches the regex is a
# platform backend, every other file is program logic. New files need no
# edit of the build.
function(tolvo_split_sources core_var backend_var backend_regex)
  set(core "")
  set(backend "")
  foreach(dir ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(src ${sources})
      get_filename_component(name ${src} NAME)
      if(name MATCHES "${backend_regex}")
        list(APPEND backend ${src})
      else()
        list(APPEND core ${src})
      endif()
    endforeach()
  endforeach()
  set(${core_var} ${core} PARENT_SCOPE)
  set(${backend_var} ${backend} PARENT_SCOPE)
endfunction()

# tolvo_pocketsphinx: pocketsphinx and sphinxbase as one interface target.
# Debian's pocketsphinx.pc names include folders that do not exist
# (/usr/include/sphinxbase); only the ones that do are kept.
pkg_check_modules(TOLVO_SPHINX REQUIRED pocketsphinx sphinxbase)
set(tolvo_sphinx_includes "")
foreach(dir ${TOLVO_SPHINX_INCLUDE_DIRS})
  if(EXISTS ${dir})
    list(APPEND tolvo_sphinx_includes ${dir})
  endif()
endforeach()
add_library(tolvo_pocketsphinx INTERFACE)
target_include_directories(tolvo_pocketsphinx SYSTEM INTERFACE ${tolvo_sphinx_includes})
target_link_libraries(tolvo_pocketsphinx INTERFACE ${TOLVO_SPHINX_LINK_LIBRARIES})
