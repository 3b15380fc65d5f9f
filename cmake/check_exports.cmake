# Fails when a shared library exports a name outside its own: the mc
# namespace and the mc_/MC_/IMC_/mcnet_/mcmsp_/mspudp_ prefixes (with the classes'
# virtual tables and type information).
#   cmake -DNM=<nm> -DLIBRARY=<path> -P check_exports.cmake
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(foreign)
set(count 0)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  math(EXPR count "${count} + 1")
  string(REGEX REPLACE "^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|virtual thunk to) " ""
         bare "${name}")
  if(NOT bare MATCHES "^(mc::|mc_|MC_|IMC_|mcnet_|mcmsp_|mspudp_)")
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
if(foreign)
  list(JOIN foreign "\n  " text)
  message(FATAL_ERROR "${LIBRARY} exports names that are not its own:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: ${count} names, all its own")
