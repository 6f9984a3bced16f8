# Cross-build for 64-bit Windows with mingw-w64 on Linux.
# The -posix compiler variant is the one whose C++ library has std::thread
# and std::mutex; the runtime is linked statically so that the program needs
# only the DLLs every Windows installation has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Every Windows program built here is Unicode and may use Windows 10 calls.
# GCC 12 reports copies inlined from std::vector and std::string as out of
# bounds or overlapping at -O2
# (known false alarms of that release); with warnings as errors they would
# stop the build on sound code.
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict")
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# Tests (and gtest's test discovery) run the programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
