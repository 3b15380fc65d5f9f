# `mspudp server` and `mspudp demo` with a capture file in a missing folder
# fail, saying why, and create nothing. Needs no tshark, and no shell, so
# that it runs wherever ctest does. ctest runs it as
#   cmake -DMSPUDP=<binary> -DWORK=<folder> [-DEMULATOR=<runner>] -P capture_unwritable_check.cmake
# EMULATOR being what runs a cross-built program (empty: run it directly).
foreach(var MSPUDP WORK)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(path "${WORK}/missing/capture.pcap")

# Runs `mspudp <mode> <args>` and expects it to exit with 1 and to say
# `expected`. Standard output and error go to one file, in the order they
# came. A file, not a pipe: under wine the session's own processes, started
# by the first program of a session, inherit the pipes and hold them open
# until the last wine program of any test ends.
function(expect_refusal mode expected)
  execute_process(
    COMMAND ${EMULATOR} ${MSPUDP} ${mode} ${ARGN} --capture ${path}
    OUTPUT_FILE ${WORK}/${mode}.out
    ERROR_FILE ${WORK}/${mode}.out
    RESULT_VARIABLE rc
    TIMEOUT 50)
  file(READ ${WORK}/${mode}.out out)
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "mspudp ${mode} exited with ${rc}, not 1: ${out}")
  endif()
  string(FIND "${out}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "mspudp ${mode} does not say why: ${out}")
  endif()
  # The address was fine: the file alone is named.
  string(FIND "${out}" "cannot listen" at)
  if(NOT at LESS 0)
    message(FATAL_ERROR "mspudp ${mode} blames the address: ${out}")
  endif()
endfunction()

expect_refusal(server "cannot write the capture file ${path}: No such file or directory" --duration 0.1)
expect_refusal(demo "cannot write the capture file ${path}" --users 2 --packets 2 --quiet)
if(EXISTS "${path}")
  message(FATAL_ERROR "${path} exists")
endif()
message("server and demo refuse an unwritable capture file")
