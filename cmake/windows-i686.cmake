# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (the posix-threads compilers, whose
# std::thread and std::mutex the game's libraries use) against the Qt and OpenSSL that
# scripts/windows-toolchain builds. Their prefixes come from VELMORA_WIN_QT and
# VELMORA_WIN_OPENSSL, as cache entries or in the environment (scripts/build-windows sets both).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# pkg-config must not answer with this machine's libraries (cpp-httplib among them).
set(PKG_CONFIG_EXECUTABLE i686-w64-mingw32-pkg-config CACHE FILEPATH "")

foreach(prefix VELMORA_WIN_QT VELMORA_WIN_OPENSSL)
    if(NOT ${prefix} AND DEFINED ENV{${prefix}})
        set(${prefix} "$ENV{${prefix}}")
    endif()
endforeach()
# try_compile runs this file again in a fresh project: hand the prefixes on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WIN_QT VELMORA_WIN_OPENSSL)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${VELMORA_WIN_QT} ${VELMORA_WIN_OPENSSL})
set(OPENSSL_ROOT_DIR "${VELMORA_WIN_OPENSSL}")
# Programs run on the build machine (Qt's moc, rcc and uic among them); libraries, headers and
# packages come only from the Windows prefixes.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest then runs the test executables under wine (scripts/test-windows sets up its prefix).
find_program(VELMORA_WINE wine)
if(VELMORA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_WINE}")
endif()
