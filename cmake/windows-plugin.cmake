# The Windows DLL: the platform layer under the plug-in's POSIX calls, the
# client-function slots, exactly the exports that mpv looks for, and the
# deliverable folder with liblo's notice.

set(VANTREL_EVENT_SOURCE "org.vantrel" CACHE STRING "Event Log source of the plug-in's lines")
set(VANTREL_DIST_DIR ${CMAKE_BINARY_DIR}/mpv-vantrel-plugin_x86_64 CACHE PATH
  "Folder of the Windows deliverable")

# Found as <pthread.h> and <syslog.h>; usleep and <unistd.h> are MinGW's own.
add_library(vantrel_platform STATIC
  libs/misc/pthread_wrapper.cpp
  libs/misc/clock_wrapper.cpp
  libs/misc/syslog_wrapper.cpp)
add_library(vantrel::platform ALIAS vantrel_platform)
target_include_directories(vantrel_platform PUBLIC libs/misc/include)
target_compile_definitions(vantrel_platform PRIVATE
  VANTREL_EVENT_SOURCE="${VANTREL_EVENT_SOURCE}")
target_link_libraries(vantrel_platform PUBLIC advapi32)
target_link_libraries(vantrel_core PUBLIC vantrel_platform shell32)

target_sources(mpv-vantrel-plugin PRIVATE src/plugin/mpv_slots_win.cpp)
set_target_properties(mpv-vantrel-plugin PROPERTIES
  PREFIX "" SUFFIX ".dll" OUTPUT_NAME mpv-vantrel-plugin_x86_64
  LIBRARY_OUTPUT_DIRECTORY ${VANTREL_DIST_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${VANTREL_DIST_DIR})
# The .def file names every export; without one MinGW exports every global.
# A release DLL goes without symbols: 1.1 MB instead of 2.7 MB.
target_link_options(mpv-vantrel-plugin PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/plugin/plugin.def -Wl,--no-undefined
  $<$<CONFIG:Release,MinSizeRel>:-s>)
set_property(TARGET mpv-vantrel-plugin APPEND PROPERTY LINK_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/plugin/plugin.def)

# liblo is LGPL-2.1-or-later and linked in: its licence goes with the DLL.
set(liblo_copying ${VANTREL_LIBLO_PREFIX}/COPYING.liblo)
if(NOT EXISTS ${liblo_copying})
  set(VANTREL_LIBLO_COPYING "" CACHE FILEPATH "liblo's COPYING, for an installed liblo")
  set(liblo_copying ${VANTREL_LIBLO_COPYING})
endif()
if(NOT EXISTS "${liblo_copying}")
  message(FATAL_ERROR "liblo's licence text not found: set VANTREL_LIBLO_COPYING")
endif()
configure_file(${liblo_copying} ${VANTREL_DIST_DIR}/COPYING.liblo.txt COPYONLY)
# The release number (liblo's CMake package carries the library's ABI number).
set(VANTREL_LIBLO_RELEASE "${liblo_VERSION}")
set(liblo_pc ${VANTREL_LIBLO_PREFIX}/lib/pkgconfig/liblo.pc)
if(EXISTS ${liblo_pc})
  file(STRINGS ${liblo_pc} liblo_pc_version REGEX "^Version:")
  string(REGEX REPLACE "^Version: *" "" VANTREL_LIBLO_RELEASE "${liblo_pc_version}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/NOTICE-liblo.txt.in
  ${VANTREL_DIST_DIR}/NOTICE-liblo.txt @ONLY)
