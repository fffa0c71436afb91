# Compiles, syntax only, one include (or two) with the include directories
# of a target and checks the outcome: the layers reach down (api -> btree ->
# storage -> platform) and never up, and the tool reaches the library only
# through toolkit/. A refused include must fail for the reason given (the
# header is not found, the tool's guard stops it, or the store's internal
# header refuses a file outside the store), not for another.
#
#   cmake -DCXX=... -DDIRS_FILE=... -DWORK_DIR=... -P check_includes.cmake
include(${DIRS_FILE})

set(missing "No such file|file not found")
set(guarded "uses the library through toolkit/ only")
set(internal "is the block store's own")
# target | includes (comma-separated, in order) | expected: ok, or the pattern
# of the error
set(cases
  "karvo_platform|platform/file.h|ok"
  "karvo_platform|storage/format.h|${missing}"
  "karvo_storage|storage/lifecycle.h|ok"
  "karvo_storage|platform/file.h|ok"
  "karvo_storage|btree/tree.h|${missing}"
  "karvo_storage|api/index_state.h|${missing}"
  "karvo_btree|btree/tree.h,btree/walk.h|ok"
  "karvo_btree|api/handles.h|${missing}"
  "karvo_btree|storage/block_store_internal.h|${internal}"
  "karvo_api|storage/block_store_internal.h|${internal}"
  "karvo_api|api/handles.h,api/operations.h|ok"
  "karvo_tool|toolkit/index_file.h|ok"
  "karvo_tool|storage/format.h|${guarded}"
  "karvo_tool|toolkit/index_file.h,storage/lifecycle.h|${guarded}"
  "karvo_tool|toolkit/index_file.h,platform/file.h|${guarded}"
  "karvo_tool|toolkit/index_file.h,platform/process.h|${guarded}"
  "karvo_tool|toolkit/index_file.h,btree/walk.h|${guarded}"
  "karvo_tool|api/index_state.h|${guarded}"
)

set(failures "")
set(n 0)
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 target)
  list(GET fields 1 headers)
  list(GET fields 2 expected)
  if(NOT DEFINED DIRS_${target})
    continue()  # not built here (the tool needs CLI11)
  endif()
  math(EXPR n "${n} + 1")
  set(source ${WORK_DIR}/probe_${n}.cpp)
  string(REPLACE "," ";" headers "${headers}")
  set(text "")
  foreach(header ${headers})
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  file(WRITE ${source} "${text}")
  set(flags -std=c++20 -fsyntax-only)
  foreach(dir ${DIRS_${target}})
    list(APPEND flags -I${dir})
  endforeach()
  execute_process(COMMAND ${CXX} ${flags} ${source}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n${target} including ${headers}: should compile, but:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "\n${target} including ${headers}: should be refused, but compiled")
  elseif(NOT out MATCHES "${expected}")
    string(APPEND failures
      "\n${target} including ${headers}: refused, but not for \"${expected}\":\n${out}")
  endif()
endforeach()

if(n EQUAL 0)
  message(FATAL_ERROR "no include directories of any layer target were found")
endif()
if(failures)
  message(FATAL_ERROR "layer includes out of bounds:${failures}")
endif()
message(STATUS "${n} includes checked against the layer targets")
