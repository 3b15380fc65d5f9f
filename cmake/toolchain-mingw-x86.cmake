# Windows x86 (32-bit), cross-built with mingw-w64.
set(ZOR_MINGW_TRIPLE i686-w64-mingw32)
set(ZOR_MINGW_PROCESSOR x86)
set(ZOR_WINDOWS_ARCH x86)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
