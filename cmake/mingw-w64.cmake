# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour), run under Wine by scripts/test-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in statically (libgcc, libstdc++, winpthread), so the
# executables run under Wine without copying DLLs next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# nlohmann JSON is header-only; the host's package would put /usr/include on
# the Windows include path, so a package of our own exposes only its headers.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64)
# GoogleTest is built from Debian's sources instead of the host's libraries.
set(VERLINDE_GTEST_SOURCE_DIR /usr/src/googletest)
