# Cross build for macOS on arm64 (see toolchain-macos-common.cmake).
set(VANTREL_MACOS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-macos-common.cmake)
