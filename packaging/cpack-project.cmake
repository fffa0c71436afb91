# Read by cpack before it makes the packages. Each Debian package states its
# own summary line, which CPack would otherwise push down under the
# project's one.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
