# Cross build of the macOS library on Linux: Zig compiles against its own
# macOS headers and libSystem stubs, ld64.lld links (cmake/macos/zig-driver).
# Included by toolchain-macos-arm64.cmake and toolchain-macos-x86_64.cmake,
# which set VANTREL_MACOS_ARCH.
if(NOT VANTREL_MACOS_ARCH)
  message(FATAL_ERROR "use toolchain-macos-arm64.cmake or toolchain-macos-x86_64.cmake")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${VANTREL_MACOS_ARCH})
# One architecture per build; scripts/build-macos.sh joins the two with lipo.
set(CMAKE_OSX_ARCHITECTURES ${VANTREL_MACOS_ARCH} CACHE STRING "" FORCE)
# The project's own choice of the lowest version wins; 11.0 for liblo.
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Lowest macOS version" FORCE)
endif()
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/macos/cc-${VANTREL_MACOS_ARCH})
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/macos/c++-${VANTREL_MACOS_ARCH})
find_program(VANTREL_LLVM_AR llvm-ar-14 REQUIRED)
find_program(VANTREL_LLVM_RANLIB llvm-ranlib-14 REQUIRED)
set(CMAKE_AR ${VANTREL_LLVM_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${VANTREL_LLVM_RANLIB} CACHE FILEPATH "" FORCE)
# CMake looks for Apple's tools by these names; none exists here.
set(CMAKE_INSTALL_NAME_TOOL "" CACHE FILEPATH "" FORCE)
if(NOT CMAKE_MAKE_PROGRAM)
  find_program(CMAKE_MAKE_PROGRAM NAMES make gmake ninja REQUIRED)
endif()

# Headers and libraries of the host system never leak into the build: only
# the folder that scripts/build-macos.sh prepares (mpv and toml++ headers,
# static liblo) is searched, through pkg-config and CMake's find commands.
if(VANTREL_MACOS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${VANTREL_MACOS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(CMAKE_FIND_ROOT_PATH ${VANTREL_MACOS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
