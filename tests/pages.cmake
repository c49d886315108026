# Page tests: real widgets under Xvfb, real pipelines, PulseAudio, the facility simulator
# and, where ICE matters, the NAT namespaces.
set(PAGES_ENV_COMMON
  GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin
  KESTRIN_SIM_BIN=${CMAKE_BINARY_DIR}/bin)

kestrin_add_test(pages_visit
  SOURCES ${CMAKE_SOURCE_DIR}/tests/pages/visit_test.cpp ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
          ${CMAKE_SOURCE_DIR}/tests/pages/picture.cpp
  ENV ${PAGES_ENV_COMMON} KESTRIN_TESTCAM_COUNT=1
  LABELS pages gui
  TIMEOUT 180
  DEPENDS facility-sim)

kestrin_add_test(pages_config
  SOURCES ${CMAKE_SOURCE_DIR}/tests/pages/config_test.cpp ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
          ${CMAKE_SOURCE_DIR}/tests/pages/picture.cpp
  ENV ${PAGES_ENV_COMMON}
  LABELS pages gui media
  TIMEOUT 240)

# Behind the test NAT: the test runs in the home namespace, the simulator and coturn in the
# facility namespace (one at a time, hence the lock).
kestrin_add_test(pages_network
  SOURCES ${CMAKE_SOURCE_DIR}/tests/pages/network_test.cpp ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
          ${CMAKE_SOURCE_DIR}/tests/pages/picture.cpp
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/pages/in-home-ns.sh
  ENV ${PAGES_ENV_COMMON}
  LABELS pages network nat
  TIMEOUT 300
  DEPENDS facility-sim)
set_tests_properties(pages_network PROPERTIES RESOURCE_LOCK facility_ns)

kestrin_add_test(pages_echo
  SOURCES ${CMAKE_SOURCE_DIR}/tests/pages/echo_test.cpp ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
          ${CMAKE_SOURCE_DIR}/tests/pages/picture.cpp
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/pages/in-home-ns.sh
  ENV ${PAGES_ENV_COMMON} KESTRIN_TESTCAM_COUNT=1
  LABELS pages echo nat
  TIMEOUT 300
  DEPENDS facility-sim)
set_tests_properties(pages_echo PROPERTIES RESOURCE_LOCK facility_ns)

# The local preview uses the fixed loopback ports 9999 and 9998: one test at a time there.
set_tests_properties(pages_visit pages_config PROPERTIES RESOURCE_LOCK preview_ports)

# Machines with several addresses, a second interface, unrouted addresses or IPv6: namespaces
# of the test's own in each shape (root), with the simulator and coturn behind the NAT.
kestrin_add_test(pages_field_networks
  SOURCES ${CMAKE_SOURCE_DIR}/tests/pages/field_networks_test.cpp ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
          ${CMAKE_SOURCE_DIR}/tests/pages/picture.cpp ${CMAKE_SOURCE_DIR}/tests/media_recv/recv_support.cpp
  ENV ${PAGES_ENV_COMMON} XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-pages_field_networks
  LABELS pages network nat
  TIMEOUT 300
  DEPENDS facility-sim)
set_property(TEST pages_field_networks APPEND PROPERTY RESOURCE_LOCK sound_devices)
