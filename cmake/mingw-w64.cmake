# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads), as
# scripts/build-windows.sh does. ORVEK_WIN64_PREFIX is the root of the libraries cross-built
# from Debian's source packages; the MinGW tree itself holds zlib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVEK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVEK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVEK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVEK_MINGW_HOST}-windres)
set(ORVEK_WIN64_PREFIX "" CACHE PATH "Root of the cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEK_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${ORVEK_WIN64_PREFIX} /usr/${ORVEK_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks in the cross-built tree only, never at the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVEK_WIN64_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)

# The MinGW run-time (libgcc, libstdc++, winpthread) goes into each program, so that the
# .exe needs no DLL of the compiler beside it; libusb-1.0.dll is the one DLL it loads.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Unit tests run under wine when cross-built (ctest's emulator).
find_program(ORVEK_WINE wine)
if(ORVEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_WINE})
endif()
# GCC 12 warns of overlapping copies inside std::string that cannot happen (its bug 105329).
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
