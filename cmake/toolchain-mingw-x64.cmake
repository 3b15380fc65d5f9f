# Windows x64, cross-built with mingw-w64.
set(ZOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(ZOR_MINGW_PROCESSOR AMD64)
set(ZOR_WINDOWS_ARCH x64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
