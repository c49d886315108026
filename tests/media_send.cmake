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
