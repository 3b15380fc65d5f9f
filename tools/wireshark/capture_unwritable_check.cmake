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

# Standard output and error in one file, in the order they came. A file,
# not a pipe: under wine the session's own processes, started by the first
# program of a session, inherit the pipes and hold them open until the last
# wine program of any test ends.
execute_process(
  COMMAND ${EMULATOR} ${MSPUDP} server --capture ${path} --duration 0.1
  OUTPUT_FILE ${WORK}/server.out
  ERROR_FILE ${WORK}/server.out
  RESULT_VARIABLE rc
  TIMEOUT 50)
file(READ ${WORK}/server.out out)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "mspudp server exited with ${rc}, not 1: ${out}")
endif()
string(FIND "${out}" "cannot write the capture file ${path}: No such file or directory" at)
if(at LESS 0)
  message(FATAL_ERROR "mspudp server does not say why: ${out}")
endif()

execute_process(
  COMMAND ${EMULATOR} ${MSPUDP} demo --users 2 --packets 2 --quiet --capture ${path}
  OUTPUT_FILE ${WORK}/demo.out
  ERROR_FILE ${WORK}/demo.out
  RESULT_VARIABLE rc
  TIMEOUT 50)
file(READ ${WORK}/demo.out out)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "mspudp demo exited with ${rc}, not 1: ${out}")
endif()
string(FIND "${out}" "cannot write the capture file ${path}" at)
if(at LESS 0)
  message(FATAL_ERROR "mspudp demo does not say why: ${out}")
endif()
if(EXISTS "${path}")
  message(FATAL_ERROR "${path} exists")
endif()
message("server and demo refuse an unwritable capture file")
