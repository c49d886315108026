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

# The voices of the loop bed, made at build time: the remote party (far end) and the user
# (near end) in two voices, and a room's steady noise.
find_program(ESPEAK_NG espeak-ng REQUIRED)
find_program(SOX sox REQUIRED)
set(SOUND_DATA ${CMAKE_BINARY_DIR}/tests/sound-data)
add_custom_command(
  OUTPUT ${SOUND_DATA}/far.wav ${SOUND_DATA}/near.wav ${SOUND_DATA}/pink.wav ${SOUND_DATA}/far-script.wav
         ${SOUND_DATA}/near-8k.s16
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SOUND_DATA}
  COMMAND ${ESPEAK_NG} -v en-us+m3 -s 150 -w ${SOUND_DATA}/far.wav
          "Good afternoon. It is good to see you again. The food here is the same as always, but I have been reading a lot. Tell me how the children are doing at school, and whether the car was fixed. I got the letter you sent last week and I read it every night. The weather has been cold and they let us outside only twice. Please say hello to everybody for me, and tell your mother I am doing fine."
  COMMAND ${ESPEAK_NG} -v en-gb+f4 -s 165 -w ${SOUND_DATA}/near.wav
          "We are all well here. The children started at the new school on Monday and they like their teachers. The car is fixed, it was only the battery. Your mother sends her love and she will come next time."
  COMMAND ${SOX} -n -r 8000 -c 1 -b 16 ${SOUND_DATA}/pink.wav synth 30 pinknoise vol 0.25
  # The benchmark's far end: 6 s of silence, 5 s of speech, 3.5 s of silence, 3.5 s more, then
  # silence.
  COMMAND ${SOX} ${SOUND_DATA}/far.wav -r 8000 -c 1 -b 16 ${SOUND_DATA}/far-a.wav trim 0 5
  COMMAND ${SOX} ${SOUND_DATA}/far.wav -r 8000 -c 1 -b 16 ${SOUND_DATA}/far-b.wav trim 5 3.5
  COMMAND ${SOX} -n -r 8000 -c 1 -b 16 ${SOUND_DATA}/silence-6.wav trim 0 6
  COMMAND ${SOX} -n -r 8000 -c 1 -b 16 ${SOUND_DATA}/silence-3.5.wav trim 0 3.5
  COMMAND ${SOX} -n -r 8000 -c 1 -b 16 ${SOUND_DATA}/silence-30.wav trim 0 30
  COMMAND ${SOX} ${SOUND_DATA}/silence-6.wav ${SOUND_DATA}/far-a.wav ${SOUND_DATA}/silence-3.5.wav
          ${SOUND_DATA}/far-b.wav ${SOUND_DATA}/silence-30.wav ${SOUND_DATA}/far-script.wav
  # The clean near end at the sent rate, for the benchmark's comparison.
  COMMAND ${SOX} ${SOUND_DATA}/near.wav -r 8000 -c 1 -b 16 -e signed -t raw ${SOUND_DATA}/near-8k.s16
  # Made again when these commands change, or a build folder keeps an older script.
  DEPENDS ${CMAKE_CURRENT_LIST_FILE}
  VERBATIM)
add_custom_target(sound_data DEPENDS ${SOUND_DATA}/far.wav ${SOUND_DATA}/near.wav ${SOUND_DATA}/pink.wav
                                     ${SOUND_DATA}/far-script.wav ${SOUND_DATA}/near-8k.s16)

kestrin_add_test(sound_echo_cancel
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sound/echo_cancel_test.cpp ${CMAKE_SOURCE_DIR}/tests/sound/sound_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/sound/in-pipewire.sh --loop
  ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin KESTRIN_TESTCAM_COUNT=1 KESTRIN_SOUND_DATA=${SOUND_DATA}
      KESTRIN_SOUND_LOOP=1
  LABELS sound pipewire
  TIMEOUT 180
  DEPENDS sound_data)
target_link_libraries(sound_echo_cancel PRIVATE PkgConfig::GSTAPP)
set_tests_properties(sound_echo_cancel PROPERTIES RESOURCE_LOCK preview_ports)
