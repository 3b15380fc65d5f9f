# Turns the C++ code blocks of a markdown page into one translation unit, so
# that the page's code compiles and runs as printed.
#
#   cmake -DDOC=<page.md> -DOUT=<file.inc> -P extract_snippets.cmake
#
# Every ```cpp block must follow a line "<!-- snippet: KIND -->":
#   file           at file scope, in page order
#   run_client     the body of run_client (signature below), in page order
#   function NAME  the body of int NAME(), blocks of one NAME in page order
# #include lines of any block go to the top. A block without the line stops
# the build: no code on the page escapes the test.
cmake_minimum_required(VERSION 3.16)

set(RUN_CLIENT
    "int run_client(const char* local_ip, const char* server_ip, u16 server_port, const char* new_ip, u32 give_up_ms)")

file(READ "${DOC}" text)
# CMake lists split on ';' and treat brackets specially: hide both.
string(REPLACE ";" "@SEMI@" text "${text}")
string(REPLACE "[" "@LB@" text "${text}")
string(REPLACE "]" "@RB@" text "${text}")
string(REPLACE "\\" "@BS@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(includes "")
set(file_scope "")
set(run_body "")
set(functions "")
set(kind "")
set(in_block FALSE)
set(line_no 0)
foreach(line IN LISTS lines)
  math(EXPR line_no "${line_no} + 1")
  if(in_block)
    if(line MATCHES "^ *```$")
      set(in_block FALSE)
      if(block_kind STREQUAL "file")
        string(APPEND file_scope "${block}\n")
      elseif(block_kind STREQUAL "run_client")
        string(APPEND run_body "${block}\n")
      else()
        string(APPEND fn_${block_kind} "${block}\n")
      endif()
      continue()
    endif()
    string(LENGTH "${line}" len)
    if(len GREATER indent)
      string(SUBSTRING "${line}" ${indent} -1 line)
    else()
      string(STRIP "${line}" line)
    endif()
    if(line MATCHES "^#include ")
      string(APPEND includes "${line}\n")
      string(APPEND block "\n")  # keeps the #line numbering
    else()
      string(APPEND block "${line}\n")
    endif()
    continue()
  endif()
  if(line MATCHES "^ *<!-- snippet: (.+) -->$")
    set(kind "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(line MATCHES "^( *)```cpp$")
    string(LENGTH "${CMAKE_MATCH_1}" indent)
    if(kind STREQUAL "")
      message(FATAL_ERROR "${DOC}:${line_no}: a cpp block without a \"<!-- snippet: ... -->\" line before it")
    endif()
    math(EXPR first "${line_no} + 1")
    set(block "#line ${first} \"${DOC}\"\n")
    if(kind MATCHES "^function ([A-Za-z_][A-Za-z0-9_]*)$")
      set(block_kind "${CMAKE_MATCH_1}")
      if(NOT block_kind IN_LIST functions)
        list(APPEND functions "${block_kind}")
        set(fn_${block_kind} "")
      endif()
    elseif(kind STREQUAL "file" OR kind STREQUAL "run_client")
      set(block_kind "${kind}")
    else()
      message(FATAL_ERROR "${DOC}:${line_no}: unknown snippet kind \"${kind}\"")
    endif()
    set(kind "")
    set(in_block TRUE)
    continue()
  endif()
  # The marker belongs to the block right below it only.
  string(STRIP "${line}" stripped)
  if(NOT stripped STREQUAL "")
    set(kind "")
  endif()
endforeach()
if(in_block)
  message(FATAL_ERROR "${DOC}: a cpp block is not closed")
endif()

set(out "// Generated from ${DOC} by extract_snippets.cmake: edit the page, not this file.\n")
string(APPEND out "${includes}\n${file_scope}\n${RUN_CLIENT} {\n${run_body}    return 0;\n}\n")
foreach(fn IN LISTS functions)
  string(APPEND out "\nint ${fn}() {\n${fn_${fn}}    return 0;\n}\n")
endforeach()
string(REPLACE "@SEMI@" ";" out "${out}")
string(REPLACE "@LB@" "[" out "${out}")
string(REPLACE "@RB@" "]" out "${out}")
string(REPLACE "@BS@" "\\" out "${out}")
# Written only when it changed, so that an edit elsewhere on the page
# rebuilds nothing.
file(WRITE "${OUT}.new" "${out}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
