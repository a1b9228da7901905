# Shared by the i686 and x86_64 toolchain files, which set SW_MINGW_TRIPLE and
# SW_MINGW_PROCESSOR first.
# Cross build for Windows with mingw-w64's posix-thread compilers (the win32-thread
# ones lack std::thread support that GoogleTest needs). The runtime is linked statically,
# so each .exe imports only KERNEL32 and msvcrt. Test executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${SW_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${SW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SW_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Host CMake packages would add /usr/include (glibc headers) to the compile line, so
# none are searched; cli/ links just the header-only folders it needs.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the test executables; the script is told their architecture.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${SW_MINGW_PROCESSOR})
