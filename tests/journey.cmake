# The whole journey: the installed client on a private desktop, started from a launch link,
# driven through every page by AT-SPI against the facility simulator behind the test NAT.

# Records the ICE credentials libnice hands to the client, so the test can look for them.
add_library(journey_nice_creds SHARED ${CMAKE_SOURCE_DIR}/tests/journey/nice_creds_shim.c)
target_link_libraries(journey_nice_creds PRIVATE dl)
set_target_properties(journey_nice_creds PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

set(_journey_deps kestrin journey_nice_creds)
foreach(t gstkestrintestcam facility-sim kestrin_icons)
  if(TARGET ${t})
    list(APPEND _journey_deps ${t})
  endif()
endforeach()

kestrin_add_test(journey
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/journey/journey_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/journey/desktop.cpp
    ${CMAKE_SOURCE_DIR}/tests/journey/atspi.cpp
    ${CMAKE_SOURCE_DIR}/tests/journey/shots.cpp
    ${CMAKE_SOURCE_DIR}/tests/journey/proc.cpp
  LABELS journey e2e
  TIMEOUT 600
  DEPENDS ${_journey_deps} sound_data)
target_compile_definitions(journey PRIVATE
  KESTRIN_JOURNEY_WORK="${CMAKE_BINARY_DIR}/journey"
  KESTRIN_BUILD_ROOT="${CMAKE_BINARY_DIR}"
  KESTRIN_CMAKE="${CMAKE_COMMAND}"
  KESTRIN_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
  # The user's voice played into the microphone (made by tests/sound.cmake).
  KESTRIN_SOUND_DATA="${CMAKE_BINARY_DIR}/tests/sound-data"
  KESTRIN_JOURNEY_SHIM="$<TARGET_FILE:journey_nice_creds>")
# The journey owns a display, the facility's ports and the test NAT: nothing else runs
# beside it.
set_tests_properties(journey PROPERTIES RUN_SERIAL TRUE)
