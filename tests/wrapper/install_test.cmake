# Installs the build into a fresh prefix, checks what landed there, then
# builds the C++17 host program against the installed package twice, once
# through pkg-config and once through find_package(karvo), and runs both.
#
# Arguments (-D): BUILD_DIR, WORK_DIR, HOST_SOURCE, HOST_PROJECT, CXX,
# TOOL (1 when the command-line tool is built), SANITIZE (ON/OFF).
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What must be installed, wherever the library directory is.
file(GLOB_RECURSE pc_file ${prefix}/*/karvo.pc)
file(GLOB_RECURSE config_file ${prefix}/*/karvo-config.cmake)
file(GLOB_RECURSE library ${prefix}/*/libkarvo.so.${KARVO_VERSION})
if(NOT pc_file OR NOT config_file OR NOT library)
  message(FATAL_ERROR "missing karvo.pc, karvo-config.cmake or libkarvo.so.${KARVO_VERSION} in ${prefix}")
endif()
get_filename_component(libdir ${library} DIRECTORY)
foreach(link libkarvo.so.1 libkarvo.so)
  if(NOT IS_SYMLINK ${libdir}/${link})
    message(FATAL_ERROR "${libdir}/${link} is not a link to the library")
  endif()
endforeach()
foreach(header karvo.h karvo.hpp)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "${prefix}/include/${header} was not installed")
  endif()
endforeach()
if(TOOL AND NOT EXISTS ${prefix}/bin/karvo)
  message(FATAL_ERROR "the command-line tool was not installed as ${prefix}/bin/karvo")
endif()
run(objdump -p ${library})
if(NOT run_output MATCHES "SONAME +libkarvo\\.so\\.1\n")
  message(FATAL_ERROR "installed library lacks SONAME libkarvo.so.1:\n${run_output}")
endif()

set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()

# 1. pkg-config
get_filename_component(pc_dir ${pc_file} DIRECTORY)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs karvo)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${CXX} -std=c++17 -Wall -Wextra ${sanitize_flags} ${HOST_SOURCE} ${pc_flags}
    -o ${WORK_DIR}/host_pkgconfig)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/host_pkgconfig ${WORK_DIR}/pkgconfig.idx)
message(STATUS "pkg-config host: ${run_output}")

# 2. find_package
string(REPLACE ";" " " sanitize_text "${sanitize_flags}")
run(${CMAKE_COMMAND} -S ${HOST_PROJECT} -B ${WORK_DIR}/host-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${sanitize_text}" -DHOST_SOURCE=${HOST_SOURCE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host-build)
run(${WORK_DIR}/host-build/host ${WORK_DIR}/find_package.idx)
message(STATUS "find_package host: ${run_output}")
