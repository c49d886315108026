# The facility simulator's own tests: requests, the long-poll timeline and the UDP services.
kestrin_add_test(sim_protocol
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/test_sim_protocol.cpp
  DEPENDS facility-sim
  LABELS sim
  TIMEOUT 120)
kestrin_add_test(sim_longpoll
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/test_sim_longpoll.cpp
  DEPENDS facility-sim
  LABELS sim
  TIMEOUT 120)
kestrin_add_test(sim_udp
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/test_sim_udp.cpp
  DEPENDS facility-sim
  LABELS sim
  TIMEOUT 120)
kestrin_add_test(sim_media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/test_sim_media.cpp
  DEPENDS facility-sim
  LABELS sim
  TIMEOUT 120)
kestrin_add_test(sim_http
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/test_sim_http.cpp
  DEPENDS facility-sim
  LABELS sim
  TIMEOUT 180)
kestrin_add_test(sim_nat
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sim/test_sim_nat.cpp
  DEPENDS facility-sim
  LABELS sim
  TIMEOUT 300)
# One facility address in the namespace: tests that use it take turns.
set_tests_properties(sim_nat PROPERTIES RESOURCE_LOCK facility_ns)
