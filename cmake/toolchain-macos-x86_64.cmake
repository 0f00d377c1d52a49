# Cross build for macOS on x86_64 (see toolchain-macos-common.cmake).
set(VANTREL_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-macos-common.cmake)
