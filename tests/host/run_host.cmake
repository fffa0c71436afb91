# Runs one way of loading and leaving the library in a fresh process, with a
# time bound (a hang is a failure), then checks what it left in the file:
#   cmake -DHOST=... -DLIBRARY=... -DINDEX=... -DSCENARIO=... -DEXPECT=N|opens
#         [-DTOOL=karvo] [-DPYTHON=python3] -P run_host.cmake
# EXPECT N: the index holds exactly k000000.. k(N-1) and `karvo check` finds
# it sound; EXPECT opens: the index only has to open (its host was ended in
# the middle of a change).
file(REMOVE ${INDEX} ${INDEX}.child)
if(PYTHON)
  set(command ${PYTHON} ${SCENARIO} ${LIBRARY} ${INDEX})
else()
  set(command ${HOST} ${LIBRARY} ${INDEX} ${SCENARIO})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE result TIMEOUT 60
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${SCENARIO}: ended with '${result}' (a timeout is a hang)\n${out}${err}")
endif()
if(EXPECT STREQUAL "opens")
  execute_process(COMMAND ${HOST} ${LIBRARY} ${INDEX} opens RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
else()
  execute_process(COMMAND ${HOST} ${LIBRARY} ${INDEX} count ${EXPECT} RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(result STREQUAL "0" AND TOOL)
    execute_process(COMMAND ${TOOL} check ${INDEX} RESULT_VARIABLE result
                    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  endif()
endif()
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${SCENARIO}: the index it left fails its check ('${result}')\n${out}${err}")
endif()
message(STATUS "${SCENARIO}: ended cleanly; index ${EXPECT}")
file(REMOVE ${INDEX})
