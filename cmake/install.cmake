# Installation rules, included at the end of the top-level CMakeLists.txt:
# the shared library with its SONAME links, the C and C++ headers, the
# command-line tool when it is built, a pkg-config file (karvo.pc), a CMake
# package (find_package(karvo) gives the imported target karvo::karvo). The
# Python module is installed by python/CMakeLists.txt, the tool's manual
# page and completion by packaging/CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Targets of this build take the headers from the source tree; an installed
# karvo::karvo takes them from the installed include directory.
set_property(TARGET karvo PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")

# Each file belongs to an install component, one per Debian package that
# packaging/debian.cmake makes: runtime (the library and its SONAME link), dev
# (headers, the unversioned link, pkg-config file, CMake package), tools (the
# command-line tool and its documentation) and python (the module, from
# python/CMakeLists.txt).
install(TARGETS karvo EXPORT karvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/karvo.h ${PROJECT_SOURCE_DIR}/include/karvo.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# CMake package.
set(KARVO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/karvo)
install(EXPORT karvoTargets NAMESPACE karvo:: FILE karvo-targets.cmake
  DESTINATION ${KARVO_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/karvo-config.cmake.in
  ${PROJECT_BINARY_DIR}/karvo-config.cmake
  INSTALL_DESTINATION ${KARVO_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/karvo-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/karvo-config.cmake ${PROJECT_BINARY_DIR}/karvo-config-version.cmake
  DESTINATION ${KARVO_PACKAGE_DIR} COMPONENT dev)

# pkg-config file. Its prefix is the prefix the files are installed under,
# written when they are installed, so that `cmake --install --prefix P` gives
# P and `pkg-config --cflags karvo` prints a plain -I<prefix>/include; libdir
# and includedir follow from ${prefix}. (pkg-config --define-prefix relocates
# a copied tree.)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KARVO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KARVO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  set(KARVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KARVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
get_target_property(KARVO_PC_LIBNAME karvo OUTPUT_NAME)
if(NOT KARVO_PC_LIBNAME)
  set(KARVO_PC_LIBNAME karvo)
endif()
# Everything but the prefix now; the prefix at install time.
set(KARVO_PC_PREFIX "@KARVO_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/karvo.pc.in ${PROJECT_BINARY_DIR}/karvo.pc.in @ONLY)
install(CODE "set(KARVO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/karvo.pc.in\" \"${PROJECT_BINARY_DIR}/karvo.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/karvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# The Python module is installed by python/CMakeLists.txt.

# The command-line tool, when this build has it. Decided once the whole
# top-level directory has been read, wherever its target is defined.
function(karvo_install_tool)
  if(TARGET karvo_cli)
    install(TARGETS karvo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endfunction()
cmake_language(DEFER CALL karvo_install_tool)
