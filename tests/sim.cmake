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
