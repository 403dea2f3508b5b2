# Cross-compiles the CPU build for 64-bit Windows with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix): a tovrik.exe linked statically, which
# needs no DLL beyond those of Windows itself.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVRIK_MINGW_PREFIX x86_64-w64-mingw32)
# The posix flavour: std::thread and std::mutex on winpthreads.
set(CMAKE_C_COMPILER ${TOVRIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVRIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVRIK_MINGW_PREFIX}-windres)

# Libraries and headers from the mingw sysroot only; programs (python3 for
# the generated tables) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TOVRIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything in the .exe: libgcc, libstdc++ and winpthread included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The build machine's tests run the result under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
