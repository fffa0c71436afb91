# What the two MinGW-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and KARVO_MINGW_TRIPLE, then includes this.
# The posix thread model is used because the library's lock is std::mutex,
# which the win32 thread model of this GCC does not provide.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KARVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KARVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KARVO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KARVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
