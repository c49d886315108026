# The receive-and-display pipeline, its stream branches and ICE, against real elements, the
# test environment's X server and PulseAudio, and (for ICE) namespaces of their own behind a
# NAT with coturn.
set(KESTRIN_RECV_SUPPORT ${CMAKE_SOURCE_DIR}/tests/media_recv/recv_support.cpp)

kestrin_add_test(media_recv_local
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_recv/test_recv_local.cpp ${KESTRIN_RECV_SUPPORT}
  ENV XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_recv_local
  TIMEOUT 180)
