# The Debian package: built as scripts/package.sh builds it, then checked with lintian,
# appstreamcli and dpkg in a throw-away root (tests/package/test_package.sh).
add_test(NAME package COMMAND ${CMAKE_SOURCE_DIR}/tests/package/test_package.sh ${CMAKE_BINARY_DIR}/package)
set_tests_properties(package PROPERTIES TIMEOUT 900 LABELS package SKIP_RETURN_CODE 77)
