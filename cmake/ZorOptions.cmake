# Warnings and sanitizers shared by every target of the project.
add_library(zor_warnings INTERFACE)
if(MSVC)
  target_compile_options(zor_warnings INTERFACE /W4 /permissive- $<$<BOOL:${ZOR_WERROR}>:/WX>)
else()
  target_compile_options(zor_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wno-unused-parameter $<$<BOOL:${ZOR_WERROR}>:-Werror>)
endif()
# Clang checks the lock annotations (vazerir/mc_thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(zor_warnings INTERFACE -Wthread-safety)
endif()

# The thread ownership checks (MC_DCHECK) run in debug builds; this turns them
# on in optimised builds too. The sanitizer and fuzz presets set it: they
# define NDEBUG, and they are where a stray thread is caught best.
option(ZOR_DCHECK_ALWAYS_ON "Thread ownership checks in every build type" OFF)
if(ZOR_DCHECK_ALWAYS_ON)
  add_compile_definitions(MC_DCHECK_ALWAYS_ON)
endif()

set(ZOR_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (ASan+UBSan) or thread")
if(ZOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZOR_SANITIZE must be empty, address or thread")
endif()
# GCC's flow analysis sees through sanitizer instrumentation badly and reports
# uninitialised reads inside the standard library (std::function in <regex>).
if(NOT ZOR_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zor_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

# Fuzzing: every target gets libFuzzer's coverage instrumentation (the fuzz
# targets alone link libFuzzer itself, in fuzz/), with clang only.
option(ZOR_FUZZ "Build the fuzz targets (clang; use with ZOR_SANITIZE=address)" OFF)
if(ZOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZOR_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A shared library exports what its map file in cmake/exports names and
# nothing else. ELF linkers only; Windows DLLs export their dllexport names.
function(zor_export_map target)
  if(WIN32 OR APPLE)
    return()
  endif()
  set(map ${PROJECT_SOURCE_DIR}/cmake/exports/${target}.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# Sources named for a platform are built only there: *_win32.cpp on Windows,
# *_posix.cpp everywhere else, *_linux.cpp on Linux alone.
function(zor_platform_sources var)
  set(kept)
  foreach(file IN LISTS ${var})
    if(file MATCHES "_win32\\.cpp$" AND NOT WIN32)
      continue()
    elseif(file MATCHES "_posix\\.cpp$" AND WIN32)
      continue()
    elseif(file MATCHES "_linux\\.cpp$" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      continue()
    endif()
    list(APPEND kept ${file})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

if(WIN32)
  # Windows 7 and later: inet_pton, WSAPoll and the dual-stack socket option.
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
  # The DLLs are named as the client loads them (no "lib" prefix), and every
  # program and DLL lands in one folder, where Windows (and wine) finds them.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# A package that only the tests, benchmarks or tools need, found in the
# directory that uses it. Missing, it names the option that builds without it.
macro(zor_require_package name option debian_package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found (Debian: ${debian_package}); it is needed for ${option}, "
                        "and -D${option}=OFF configures without it")
  endif()
endmacro()
