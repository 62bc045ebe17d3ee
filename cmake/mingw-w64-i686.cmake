# Cross compiling for 32-bit Windows with MinGW-w64 (the -posix compilers: the win32 thread model
# has no std::thread). DVZ_WIN32_PREFIX names the folder of the cross-built Qt, OpenSSL and libcurl
# (scripts/test-win32.sh builds it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(DVZ_MINGW_TRIPLE i686-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${DVZ_MINGW_TRIPLE}-gcc-posix ${DVZ_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DVZ_MINGW_TRIPLE}-g++-posix ${DVZ_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DVZ_MINGW_TRIPLE}-windres REQUIRED)

# Pass the prefix on to try_compile projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DVZ_WIN32_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${DVZ_MINGW_TRIPLE})
if(DVZ_WIN32_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${DVZ_WIN32_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${DVZ_WIN32_PREFIX})
endif()
# Programs from the build host (Qt's moc and rcc are host tools), everything else from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run through Wine.
find_program(DVZ_WINE NAMES wine)
if(DVZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DVZ_WINE})
endif()
