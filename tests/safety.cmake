# Outside input the client must not trust: media destinations, log text, the launch link.
kestrin_add_test(safety_pure
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_destination.cpp
  LABELS foundation
  TIMEOUT 60)

# The whole binary runs in a network namespace of its own (made before main): nftables counters
# on the output hook count every packet the client sends for hostile and good destinations.
set(_safety_deps)
foreach(t facility-sim gstkestrintestcam)
  if(TARGET ${t})
    list(APPEND _safety_deps ${t})
  endif()
endforeach()
kestrin_add_test(safety_destinations
  SOURCES ${CMAKE_SOURCE_DIR}/tests/safety/test_destinations_ns.cpp ${CMAKE_SOURCE_DIR}/tests/core/core_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/core/station_fixture.cpp
  ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin KESTRIN_TESTCAM_COUNT=1
  LABELS core media
  TIMEOUT 240
  DEPENDS ${_safety_deps})

# A hostile server against the log through the real client: forged lines, a 10 MB string, a flood.
kestrin_add_test(safety_log
  SOURCES ${CMAKE_SOURCE_DIR}/tests/safety/test_log_hostile.cpp ${CMAKE_SOURCE_DIR}/tests/core/core_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/core/station_fixture.cpp
  LABELS core
  TIMEOUT 180
  DEPENDS ${_safety_deps})
