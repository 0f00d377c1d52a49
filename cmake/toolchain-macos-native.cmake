# On a Mac with Apple's tools nothing is crossed: this only asks for both
# architectures and macOS 11, for scripts/build-liblo.sh (liblo as the
# project's Apple branch wants it).
set(CMAKE_OSX_ARCHITECTURES "arm64;x86_64" CACHE STRING "macOS architectures")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Lowest macOS version")
