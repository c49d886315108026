# Device discovery and the capture-and-send pipeline, against the test environment's
# PulseAudio daemon (or a private one where a test changes the devices) and the test camera
# plugin built into the bin directory.
set(KESTRIN_SEND_SUPPORT ${CMAKE_SOURCE_DIR}/tests/media_send/send_support.cpp)
set(KESTRIN_SEND_ENV
  GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin
  KESTRIN_TESTCAM_COUNT=1)

kestrin_add_test(media_send_lists
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_send/test_lists.cpp ${KESTRIN_SEND_SUPPORT}
  ENV ${KESTRIN_SEND_ENV} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_send_lists
  TIMEOUT 60)

kestrin_add_test(media_send_devices
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_send/test_devices.cpp ${KESTRIN_SEND_SUPPORT}
  ENV ${KESTRIN_SEND_ENV} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_send_devices
  DEPENDS gstkestrintestcam
  TIMEOUT 120)

kestrin_add_test(media_send_capture
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_send/test_capture.cpp ${KESTRIN_SEND_SUPPORT}
  ENV ${KESTRIN_SEND_ENV} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_send_capture
  DEPENDS gstkestrintestcam
  TIMEOUT 300)

# Leaves no file descriptors or resident memory behind over 50 build/teardown cycles.
kestrin_add_test(media_send_cycles
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_send/test_capture_cycles.cpp ${KESTRIN_SEND_SUPPORT}
  ENV ${KESTRIN_SEND_ENV} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_send_cycles
  DEPENDS gstkestrintestcam
  LABELS leak
  TIMEOUT 300)
# Alone: on a busy machine resident memory moves in steps of megabytes that come and go with
# scheduling, which hides what the check is for.
set_tests_properties(media_send_cycles PROPERTIES RUN_SERIAL TRUE)

# One cycle under LeakSanitizer (linked in; the library code itself is not instrumented).
kestrin_add_test(media_send_leaks
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_send/test_capture_leaks.cpp ${KESTRIN_SEND_SUPPORT}
  ENV ${KESTRIN_SEND_ENV} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_send_leaks
      GST_TRACERS=leaks LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/media_send/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0
  DEPENDS gstkestrintestcam
  LABELS leak
  TIMEOUT 120)
target_link_options(media_send_leaks PRIVATE -fsanitize=leak)

# The test camera's room scene, shown by the demo.
kestrin_add_test(media_send_testcam
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_send/test_testcam_scene.cpp ${KESTRIN_SEND_SUPPORT}
  ENV ${KESTRIN_SEND_ENV} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_send_testcam
  DEPENDS gstkestrintestcam
  TIMEOUT 60)
