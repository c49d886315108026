# The receive-and-display pipeline, its stream branches and ICE, against real elements, the
# test environment's X server and PulseAudio, and (for ICE) namespaces of their own behind a
# NAT with coturn.
set(KESTRIN_RECV_SUPPORT ${CMAKE_SOURCE_DIR}/tests/media_recv/recv_support.cpp)

kestrin_add_test(media_recv_local
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_recv/test_recv_local.cpp
          ${CMAKE_SOURCE_DIR}/tests/media_recv/test_recv_keyframes.cpp ${KESTRIN_RECV_SUPPORT}
  ENV XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_recv_local
      GST_DEBUG_DUMP_DOT_DIR=${CMAKE_BINARY_DIR}/tests/dot-media_recv_local
  TIMEOUT 180)

# The allocator as the client sets it up, under the display's work for every frame. A process
# of its own: the set-up holds for the whole process.
kestrin_add_test(media_recv_frames
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_recv/test_recv_frames.cpp
  ENV XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_recv_frames
  TIMEOUT 120)

# Makes namespaces of its own (root), starts coturn in the facility one and enters the home one.
kestrin_add_test(media_recv_ice
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media_recv/test_recv_ice.cpp ${KESTRIN_RECV_SUPPORT}
          ${CMAKE_SOURCE_DIR}/tests/media_recv/nat_lab.cpp
  ENV XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_recv_ice
  TIMEOUT 180)

# Leaks of the cycle are errors; allocations inside GTK, fontconfig and the like that
# live for the whole process are suppressed in the file beside the test.
find_program(KESTRIN_VALGRIND valgrind)
if(KESTRIN_VALGRIND)
  kestrin_add_test(media_recv_memcheck
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media_recv/test_recv_memcheck.cpp ${KESTRIN_RECV_SUPPORT}
    WRAPPER ${KESTRIN_VALGRIND} --quiet --leak-check=full --errors-for-leak-kinds=definite
      --show-leak-kinds=definite --error-exitcode=42 --num-callers=30
      --suppressions=${CMAKE_SOURCE_DIR}/tests/media_recv/memcheck.supp
    ENV XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache-media_recv_memcheck G_SLICE=always-malloc
      GST_REGISTRY=${CMAKE_BINARY_DIR}/tests/cache-media_recv_memcheck/gst-registry.bin
    TIMEOUT 600)
endif()
