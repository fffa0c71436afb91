# Fails unless the shared library defines exactly the thirteen exports and
# the handle interface.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected BTADDKEY BTCLOSEINDEX BTCREATE BTDELETEKEY BTFINDKEY BTGETFIRSTKEY
    BTGETLASTKEY BTGETNEXTINDEX BTGETNEXTKEY BTGETPREVIOUSINDEX BTGETPREVIOUSKEY
    BTOPENINDEX WEP karvo_add karvo_close karvo_create karvo_delete karvo_find karvo_info
    karvo_last_error karvo_open karvo_status_message karvo_cursor_close karvo_cursor_entry
    karvo_cursor_move karvo_cursor_open karvo_cursor_delete karvo_cursor_read
    karvo_set_cache_budget karvo_begin karvo_commit karvo_rollback karvo_set_transaction_budget
    karvo_begin_read karvo_error_detail karvo_bulk_build)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exactly the thirteen exports and the handle interface")
