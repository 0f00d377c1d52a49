# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
# The win32 thread model is named explicitly: the project's own thread layer
# is then the only pthread in the DLL, whatever the system's default is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTREL_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(VANTREL_MINGW_CC NAMES ${VANTREL_MINGW_TRIPLE}-gcc-win32 ${VANTREL_MINGW_TRIPLE}-gcc)
find_program(VANTREL_MINGW_CXX NAMES ${VANTREL_MINGW_TRIPLE}-g++-win32 ${VANTREL_MINGW_TRIPLE}-g++)
find_program(VANTREL_MINGW_WINDRES NAMES ${VANTREL_MINGW_TRIPLE}-windres)
if(NOT VANTREL_MINGW_CC OR NOT VANTREL_MINGW_CXX)
  message(FATAL_ERROR "MinGW-w64 not found: install g++-mingw-w64-x86-64 (scripts/install-deps.sh windows)")
endif()
set(CMAKE_C_COMPILER ${VANTREL_MINGW_CC})
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_CXX})
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_WINDRES})

set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW runtime DLL beside the plug-in: mpv would not find it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
