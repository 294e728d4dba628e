# Cross-compiles for 64-bit Windows with Debian's mingw-w64, POSIX thread model (the default
# win32 model has no std::thread), linking orvane-lumarel.exe and the test programs statically.
# The third-party libraries come from the prefix scripts/build-windows-prefix.sh builds; give its
# path as ORVANE_WINDOWS_PREFIX:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DORVANE_WINDOWS_PREFIX="$(scripts/build-windows-prefix.sh | tail -n1)"
# Programs built for Windows run on this machine under wine64, through scripts/wine-test-run.py
# (CMAKE_CROSSCOMPILING_EMULATOR), which is how ctest and gtest_discover_tests run them: it tells a
# Wine start that never reached the program, or a program that hangs after its result, from a test
# failure.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_HOST}-windres)
set(CMAKE_AR /usr/bin/${ORVANE_MINGW_HOST}-ar)
set(CMAKE_RANLIB /usr/bin/${ORVANE_MINGW_HOST}-ranlib)

set(ORVANE_WINDOWS_PREFIX "$ENV{ORVANE_WINDOWS_PREFIX}" CACHE PATH
    "The prefix of the Windows third-party libraries (scripts/build-windows-prefix.sh)")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${ORVANE_WINDOWS_PREFIX} /usr/${ORVANE_MINGW_HOST})
set(CMAKE_PREFIX_PATH ${ORVANE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained executable: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 APIs (known folders, WinHTTP's HTTP/2 option, process attribute lists).
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

find_program(ORVANE_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(ORVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test-run.py ${ORVANE_WINE64})
endif()
