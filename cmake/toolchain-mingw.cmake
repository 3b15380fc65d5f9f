# Cross-compiles for Windows with Debian's mingw-w64 (the -posix toolchains,
# whose std::thread is winpthreads). Included by toolchain-mingw-x86.cmake and
# toolchain-mingw-x64.cmake, which set ZOR_MINGW_TRIPLE.
#
# The libraries built by scripts/install-windows-deps.sh (OpenSSL, libuv,
# GoogleTest, CLI11's headers) are found in ZOR_WINDOWS_DEPS_PREFIX, by default
# the cache folder that script fills. Tests and tools run under wine through
# cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZOR_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${ZOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOR_MINGW_TRIPLE}-windres)

if(NOT ZOR_WINDOWS_DEPS_PREFIX)
  if(DEFINED ENV{ZOR_WINDOWS_DEPS})
    set(ZOR_WINDOWS_DEPS_PREFIX "$ENV{ZOR_WINDOWS_DEPS}/${ZOR_WINDOWS_ARCH}")
  else()
    set(ZOR_WINDOWS_DEPS_PREFIX "$ENV{HOME}/.cache/zor_conf_rozivizaz/windows/${ZOR_WINDOWS_ARCH}")
  endif()
endif()
set(ZOR_WINDOWS_DEPS_PREFIX "${ZOR_WINDOWS_DEPS_PREFIX}" CACHE PATH "Cross-built Windows libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${ZOR_MINGW_TRIPLE} ${ZOR_WINDOWS_DEPS_PREFIX})
set(CMAKE_PREFIX_PATH ${ZOR_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${ZOR_WINDOWS_DEPS_PREFIX})

# The GCC runtime (libgcc, libstdc++, winpthreads) is linked into every DLL
# and program, so that none needs libgcc_s_*.dll, libstdc++-6.dll or
# libwinpthread-1.dll beside it. -static makes the driver take the static
# archives of its own libraries (libpthread.a included, which -static-libgcc
# and -static-libstdc++ alone leave dynamic); everything else is linked by
# full path or through an import library, and stays a DLL. Each module then
# has its own copy of that runtime: what one module's copy makes (a lock, a
# thread id, an exception) must not reach another's (docs/host.md).
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# pkg-config (libuv) looks only among the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${ZOR_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
