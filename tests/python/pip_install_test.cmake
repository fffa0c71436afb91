# Installs the Python package from the source tree into a fresh virtual
# environment, offline and with the interpreter's own setuptools
# (pip install --no-index --no-build-isolation), then imports the installed
# module and uses it over the shared library of this build. The source tree
# must be as it was afterwards (a __pycache__ of the build backend aside).
#
# Arguments (-D): PYTHON (an interpreter with setuptools and venv, or empty
# when none was found), SOURCE (the python/ folder), WORK_DIR, SCRIPT (what
# the installed module runs), RUN_ENV (NAME=value;... for that run:
# KARVO_LIBRARY, and the sanitizer runtime when there is one), LIBRARY (the
# library the module is compiled against), SYSTEM_SITE (ON: the venv sees
# the system's packages, Debian's python3-wheel among them; OFF: it has only
# the pip and setuptools of ensurepip, and no wheel package).
cmake_minimum_required(VERSION 3.20)

if(NOT PYTHON)
  message(FATAL_ERROR "no python3 with setuptools, wheel and venv was found: "
                      "scripts/install-deps.sh installs python3-setuptools python3-wheel python3-venv")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

function(list_tree result)
  file(GLOB_RECURSE files LIST_DIRECTORIES true RELATIVE ${SOURCE} ${SOURCE}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)__pycache__(/|$)")
  list(SORT files)
  set(${result} "${files}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
list_tree(before)

set(site "")
if(SYSTEM_SITE)
  set(site --system-site-packages)
endif()
run(${PYTHON} -m venv ${site} ${WORK_DIR}/venv)
set(venv_python ${WORK_DIR}/venv/bin/python)
execute_process(COMMAND ${venv_python} -c "import wheel" RESULT_VARIABLE has_wheel
                OUTPUT_QUIET ERROR_QUIET)
if(NOT SYSTEM_SITE AND has_wheel EQUAL 0)
  message(FATAL_ERROR "the venv without the system's packages has the wheel package")
endif()
# No index, no configuration of the machine's user: nothing is fetched.
run(${CMAKE_COMMAND} -E env PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 KARVO_LIBRARY=${LIBRARY}
    ${venv_python} -m pip install --no-index --no-build-isolation --no-cache-dir
    --disable-pip-version-check --quiet ${SOURCE})

list_tree(after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "pip install changed the source tree:\nbefore: ${before}\nafter: ${after}")
endif()

run(${CMAKE_COMMAND} -E env ${RUN_ENV} ${venv_python} ${SCRIPT} ${WORK_DIR}/venv ${WORK_DIR}
    WORKING_DIRECTORY ${WORK_DIR})
message(STATUS "${run_output}")
