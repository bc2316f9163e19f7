# The sources of a part of the tree (src/ for the core library, a module's src/) for the
# system being built. Code for one system sits in files of its own: on Windows,
# <folder>/<name>_win.cpp takes the place of <name>.cpp (the POSIX one), and
# <folder>/win_<name>.cpp is Windows' alone; elsewhere neither is built.
function(kelto_system_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(chosen)
  foreach(src ${all})
    get_filename_component(folder ${src} DIRECTORY)
    get_filename_component(name ${src} NAME_WE)
    set(windows_only FALSE)
    if(name MATCHES "_win$" OR name MATCHES "^win_")
      set(windows_only TRUE)
    endif()
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      if(NOT windows_only AND EXISTS ${folder}/${name}_win.cpp)
        continue()
      endif()
    elseif(windows_only)
      continue()
    endif()
    list(APPEND chosen ${src})
  endforeach()
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()

# The core library's sources (src/).
function(kelto_core_sources out)
  kelto_system_sources(chosen ${CMAKE_SOURCE_DIR}/src)
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()
