# The scripts' own test environment (scripts/testenv.sh, tools/netns.sh, tools/facility.sh):
# what a run starts, it stops and removes, also when the run fails.
add_test(NAME scripts_cleanup COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/test_cleanup.sh ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(scripts_cleanup PROPERTIES TIMEOUT 120 LABELS scripts SKIP_RETURN_CODE 77)
# The demo's --remove purges exactly what the demo recorded (scripts/purge-packages.sh), in a
# throw-away dpkg root.
add_test(NAME scripts_purge COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/test_purge.sh)
set_tests_properties(scripts_purge PROPERTIES TIMEOUT 60 LABELS scripts SKIP_RETURN_CODE 77)
