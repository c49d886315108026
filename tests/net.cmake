# Name lookups against a resolver that never answers: the binary makes its own mount, network
# and host-name namespaces before main (root).
set(_net_deps)
foreach(t facility-sim)
  if(TARGET ${t})
    list(APPEND _net_deps ${t})
  endif()
endforeach()
kestrin_add_test(net_names
  SOURCES ${CMAKE_SOURCE_DIR}/tests/net/test_silent_resolver.cpp ${CMAKE_SOURCE_DIR}/tests/core/core_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/core/station_fixture.cpp
  LABELS core
  TIMEOUT 180
  DEPENDS ${_net_deps})
