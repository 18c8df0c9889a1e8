# Cross-builds the Windows DLL with Debian's MinGW-w64, posix thread model (std::thread and
# std::mutex need it), and runs what the build and the tests start under wine when there is one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Only the cross root: the build machine's include folder holds Linux headers.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the tests need wine: without it the library builds and the tests are left out
# (cmake/LumoWindows.cmake). The one on PATH, which cmake/wine-run starts.
find_program(LUMO_WINE wine NO_DEFAULT_PATH PATHS ENV PATH)
if(LUMO_WINE)
    # wine, and once more for a program that wine failed to start (see the script).
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
endif()
