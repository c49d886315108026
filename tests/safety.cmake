# Outside input the client must not trust: media destinations, log text, the launch link.
kestrin_add_test(safety_pure
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_destination.cpp
  LABELS foundation
  TIMEOUT 60)
