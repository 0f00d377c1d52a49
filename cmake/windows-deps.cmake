# Dependencies of the Windows cross build (deliverable mpv-vantrel-plugin_x86_64).
#
# mpv's client header and toml++ are the same text on every platform; each is
# taken from Debian's folder through a folder of links that holds only it
# (a plain -I/usr/include would bring Linux's C headers into a Windows build).
set(VANTREL_MPV_INCLUDE_DIR /usr/include/mpv CACHE PATH "Folder of mpv's client.h")
set(VANTREL_TOMLPP_INCLUDE_DIR /usr/include/toml++ CACHE PATH "Folder of toml++'s toml.h")
if(NOT EXISTS ${VANTREL_MPV_INCLUDE_DIR}/client.h)
  message(FATAL_ERROR "No ${VANTREL_MPV_INCLUDE_DIR}/client.h: install libmpv-dev")
endif()
if(NOT EXISTS ${VANTREL_TOMLPP_INCLUDE_DIR}/toml.h)
  message(FATAL_ERROR "No ${VANTREL_TOMLPP_INCLUDE_DIR}/toml.h: install libtomlplusplus-dev")
endif()
set(VANTREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VANTREL_HOST_HEADERS})
file(CREATE_LINK ${VANTREL_MPV_INCLUDE_DIR} ${VANTREL_HOST_HEADERS}/mpv SYMBOLIC)
file(CREATE_LINK ${VANTREL_TOMLPP_INCLUDE_DIR} ${VANTREL_HOST_HEADERS}/toml++ SYMBOLIC)
set(MPV_INCLUDE_DIRS ${VANTREL_HOST_HEADERS})
set(TOMLPP_INCLUDE_DIRS "")

# The project's own layer is the thread library (libs/misc): no MinGW
# pthread may come in through CMake's FindThreads, here or in liblo's
# package file.
add_library(Threads::Threads INTERFACE IMPORTED)
set(Threads_FOUND TRUE)

# liblo, linked statically: mpv loads plug-ins with LoadLibraryW after
# SetDllDirectoryW(L""), so a liblo DLL beside the plug-in is never found.
# Built from liblo's release source, or an installed MinGW liblo (liblo_DIR).
set(VANTREL_LIBLO_TARBALL "" CACHE FILEPATH
  "liblo release source to build (empty: $ENV{VANTREL_LIBLO_TARBALL} or ../shared/third_party/liblo-0.32.tar.gz)")
if(NOT liblo_DIR)
  set(toolchain ${CMAKE_TOOLCHAIN_FILE})
  if(NOT IS_ABSOLUTE ${toolchain})
    if(EXISTS ${CMAKE_BINARY_DIR}/${toolchain})
      set(toolchain ${CMAKE_BINARY_DIR}/${toolchain})
    else()
      set(toolchain ${CMAKE_SOURCE_DIR}/${toolchain})
    endif()
  endif()
  message(STATUS "Building liblo for Windows")
  execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/build-liblo.sh ${toolchain}
      ${CMAKE_BINARY_DIR}/liblo ${VANTREL_LIBLO_TARBALL}
    RESULT_VARIABLE liblo_rc OUTPUT_VARIABLE liblo_out ERROR_VARIABLE liblo_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT liblo_rc EQUAL 0)
    message(FATAL_ERROR "liblo for Windows could not be built:\n${liblo_err}\n"
      "Set VANTREL_LIBLO_TARBALL to liblo's release source, or liblo_DIR to an installed "
      "MinGW liblo (its lib/cmake/liblo folder).")
  endif()
  string(REGEX REPLACE ".*\n" "" liblo_prefix "${liblo_out}")
  set(liblo_DIR ${liblo_prefix}/lib/cmake/liblo)
endif()
find_package(liblo CONFIG REQUIRED)
get_filename_component(VANTREL_LIBLO_PREFIX ${liblo_DIR}/../../.. ABSOLUTE)
set(VANTREL_LIBLO liblo::liblo_static)

# Windows 7 and later; windows.h without its min/max macros and rarely used parts.
add_compile_definitions(_WIN32_WINNT=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)

# For GCC on MinGW a "printf" format attribute means the Microsoft runtime's
# formats (no %zu, no %lld), while the C++ runtime here prints with MinGW's
# own C99 functions. The Linux build checks the plug-in's formats with
# -Werror; here a mismatch stays a warning.
add_compile_options(-Wno-error=format -Wno-error=format-extra-args)
