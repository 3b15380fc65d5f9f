# Runs `mspudp demo --json` small and checks the whole JSON summary: ctest
# runs it as
#   cmake -DMSPUDP=<binary> -DWORK=<folder> [-DEMULATOR=<runner>] -P demo_json_check.cmake
# EMULATOR being what runs a cross-built program (empty: run it directly).
foreach(var MSPUDP WORK)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(users 4)
set(packets 400)
# The output goes to files, not pipes: under wine the session's own
# processes, started by the first program of a session, inherit the pipes and
# hold them open until the last wine program of any test ends.
execute_process(
  COMMAND ${EMULATOR} ${MSPUDP} demo --json --quiet --users ${users} --packets ${packets} --size 64
  OUTPUT_FILE ${WORK}/demo.json
  ERROR_FILE ${WORK}/demo.err
  RESULT_VARIABLE rc
  TIMEOUT 100)
file(READ ${WORK}/demo.json out)
file(READ ${WORK}/demo.err err)
message("mspudp demo --json: ${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mspudp demo exited with ${rc}\n${err}")
endif()

string(JSON n ERROR_VARIABLE json_error LENGTH "${out}")
if(json_error)
  message(FATAL_ERROR "not one JSON object: ${json_error}")
endif()
if(NOT n EQUAL 15)
  message(FATAL_ERROR "the summary has ${n} fields, not 15")
endif()

math(EXPR expected "${packets} * (${users} - 1)")
foreach(check "users=${users}" "bound=${users}" "sent=${packets}" "expected=${expected}"
              "delivered=${expected}" "lost=0" "duplicates=0" "corrupt=0" "decrypt_failures=0")
  string(REPLACE "=" ";" pair "${check}")
  list(GET pair 0 field)
  list(GET pair 1 want)
  string(JSON got ERROR_VARIABLE json_error GET "${out}" ${field})
  if(json_error OR NOT got EQUAL want)
    message(FATAL_ERROR "${field} is '${got}', expected ${want} ${json_error}")
  endif()
endforeach()

foreach(check "result=pass" "failure=")
  string(REPLACE "=" ";" pair "${check}")
  list(GET pair 0 field)
  list(LENGTH pair has_value)
  set(want "")
  if(has_value EQUAL 2)
    list(GET pair 1 want)
  endif()
  string(JSON got ERROR_VARIABLE json_error GET "${out}" ${field})
  if(json_error OR NOT got STREQUAL want)
    message(FATAL_ERROR "${field} is '${got}', expected '${want}' ${json_error}")
  endif()
endforeach()

foreach(field bind_ms pps)
  string(JSON got ERROR_VARIABLE json_error GET "${out}" ${field})
  if(json_error OR NOT got MATCHES "^[0-9]+(\\.[0-9]+)?$")
    message(FATAL_ERROR "${field} is '${got}', not a number ${json_error}")
  endif()
endforeach()
foreach(field p50 p99 max)
  string(JSON got ERROR_VARIABLE json_error GET "${out}" latency_us ${field})
  if(json_error OR NOT got MATCHES "^[0-9]+(\\.[0-9]+)?$")
    message(FATAL_ERROR "latency_us.${field} is '${got}', not a number ${json_error}")
  endif()
endforeach()
string(JSON got GET "${out}" latency_us max)
string(JSON p50 GET "${out}" latency_us p50)
if(got LESS p50)
  message(FATAL_ERROR "latency_us.max ${got} is below p50 ${p50}")
endif()
# The library's own counters agree with what the demo saw.
foreach(check "deliveries=${expected}" "decrypt_failures=0" "timeouts=0" "socket_errors=0" "send_gate_drops=0"
              "binding_responses_received=${users}")
  string(REPLACE "=" ";" pair "${check}")
  list(GET pair 0 field)
  list(GET pair 1 want)
  string(JSON got ERROR_VARIABLE json_error GET "${out}" transport ${field})
  if(json_error OR NOT got EQUAL want)
    message(FATAL_ERROR "transport.${field} is '${got}', expected ${want} ${json_error}")
  endif()
endforeach()
math(EXPR least_sent "${packets} + ${users}")
string(JSON got GET "${out}" transport datagrams_sent)
if(got LESS least_sent)
  message(FATAL_ERROR "transport.datagrams_sent ${got} is below ${least_sent} (every packet and request)")
endif()
message("mspudp demo --json: all checks passed")
