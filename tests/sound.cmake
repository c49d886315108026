pkg_check_modules(GSTAPP REQUIRED IMPORTED_TARGET gstreamer-app-1.0)
# Sound on the test bed's devices: the levels each page plays at, under PulseAudio and under
# PipeWire. The PulseAudio run writes its levels for the PipeWire run to hold against.
set(SOUND_ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin KESTRIN_SIM_BIN=${CMAKE_BINARY_DIR}/bin
    KESTRIN_TESTCAM_COUNT=1 KESTRIN_SOUND_LEVELS_DIR=${CMAKE_BINARY_DIR}/tests)
set(SOUND_LEVELS_SOURCES ${CMAKE_SOURCE_DIR}/tests/sound/levels_test.cpp ${CMAKE_SOURCE_DIR}/tests/sound/sound_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp)
kestrin_add_test(sound_levels
  SOURCES ${SOUND_LEVELS_SOURCES}
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/pages/in-home-ns.sh
  ENV ${SOUND_ENV}
  LABELS sound
  TIMEOUT 180
  DEPENDS facility-sim)
target_link_libraries(sound_levels PRIVATE PkgConfig::GSTAPP)
kestrin_add_test(sound_levels_pipewire
  SOURCES ${SOUND_LEVELS_SOURCES}
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/sound/in-pipewire.sh ${CMAKE_SOURCE_DIR}/tests/pages/in-home-ns.sh
  ENV ${SOUND_ENV}
  LABELS sound pipewire
  TIMEOUT 180
  DEPENDS facility-sim)
target_link_libraries(sound_levels_pipewire PRIVATE PkgConfig::GSTAPP)
set_tests_properties(sound_levels PROPERTIES FIXTURES_SETUP sound_levels_pulse RESOURCE_LOCK "facility_ns;sound_devices;preview_ports")
set_tests_properties(sound_levels_pipewire PROPERTIES FIXTURES_REQUIRED sound_levels_pulse RESOURCE_LOCK "facility_ns;preview_ports")
