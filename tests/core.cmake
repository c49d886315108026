# Requests, long poll, flows, version check, boot checklist and upgrade.
set(KESTRIN_CORE_SUPPORT
  ${CMAKE_SOURCE_DIR}/tests/core/core_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/station_fixture.cpp)
set(_core_deps)
foreach(t facility-sim gstkestrintestcam kestrin-install-helper)
  if(TARGET ${t})
    list(APPEND _core_deps ${t})
  endif()
endforeach()

kestrin_add_test(core_pure
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_pure.cpp ${KESTRIN_CORE_SUPPORT}
  LABELS core TIMEOUT 60)
kestrin_add_test(core_http
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_http.cpp ${KESTRIN_CORE_SUPPORT}
  LABELS core TIMEOUT 120 DEPENDS ${_core_deps})
# The lobby runs the capture pipeline on the test camera.
kestrin_add_test(core_flow
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_flow.cpp ${KESTRIN_CORE_SUPPORT}
  ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin KESTRIN_TESTCAM_COUNT=1
  LABELS core TIMEOUT 240 DEPENDS ${_core_deps})
kestrin_add_test(core_visit
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_visit.cpp ${KESTRIN_CORE_SUPPORT}
  LABELS core TIMEOUT 240 DEPENDS ${_core_deps})
kestrin_add_test(core_ports
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_ports.cpp ${KESTRIN_CORE_SUPPORT}
  LABELS core TIMEOUT 120 DEPENDS ${_core_deps})
kestrin_add_test(core_upgrade
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_upgrade.cpp ${KESTRIN_CORE_SUPPORT}
  LABELS core TIMEOUT 240 DEPENDS ${_core_deps})
# The lobby's local preview uses the fixed loopback ports 9999/9998, as the visit and wizard
# page tests do.
set_tests_properties(core_flow PROPERTIES RESOURCE_LOCK preview_ports)
# A visit through a server outage: the lobby sends the test camera to the test's relay sockets.
kestrin_add_test(core_outage
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_outage.cpp ${KESTRIN_CORE_SUPPORT}
  ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin KESTRIN_TESTCAM_COUNT=1
  LABELS core TIMEOUT 180 DEPENDS ${_core_deps})
set_tests_properties(core_outage PROPERTIES RESOURCE_LOCK preview_ports)
# A visit through a dropped link and a sound server restart: namespaces of its own behind the
# NAT (root), the simulator and coturn there, and a PulseAudio daemon of its own.
kestrin_add_test(core_trouble
  SOURCES ${CMAKE_SOURCE_DIR}/tests/core/test_core_trouble.cpp ${KESTRIN_CORE_SUPPORT}
          ${CMAKE_SOURCE_DIR}/tests/media_send/send_support.cpp
  ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin KESTRIN_TESTCAM_COUNT=1
  LABELS core nat
  TIMEOUT 240 DEPENDS ${_core_deps})
