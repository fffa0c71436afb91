# Installs the Python package from the source tree into a fresh virtual
# environment, offline and with the interpreter's own setuptools
# (pip install --no-index --no-build-isolation), then imports the installed
# module and uses it over the shared library of this build.
#
# Arguments (-D): PYTHON (an interpreter with setuptools, wheel and venv, or
# empty when none was found), SOURCE (the python/ folder), WORK_DIR, SCRIPT
# (what the installed module runs), RUN_ENV (NAME=value;... for that run:
# KARVO_LIBRARY, and the sanitizer runtime when there is one).
cmake_minimum_required(VERSION 3.20)

if(NOT PYTHON)
  message(FATAL_ERROR "no python3 with setuptools, wheel and venv was found: "
                      "scripts/install-deps.sh installs python3-setuptools python3-wheel python3-venv")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

# pip builds in the folder it is given: a copy keeps the source tree clean.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/source)
file(COPY ${SOURCE}/pyproject.toml ${SOURCE}/karvo DESTINATION ${WORK_DIR}/source
     PATTERN __pycache__ EXCLUDE)

run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
set(venv_python ${WORK_DIR}/venv/bin/python)
# No index, no configuration of the machine's user: nothing is fetched.
run(${CMAKE_COMMAND} -E env PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1
    ${venv_python} -m pip install --no-index --no-build-isolation --no-cache-dir
    --disable-pip-version-check --quiet ${WORK_DIR}/source)

run(${CMAKE_COMMAND} -E env ${RUN_ENV} ${venv_python} ${SCRIPT} ${WORK_DIR}/venv ${WORK_DIR}
    WORKING_DIRECTORY ${WORK_DIR})
message(STATUS "${run_output}")
