# Who may touch a pipeline or the ICE agent: media/ alone. gui/ and core/ ask it.
add_test(NAME layering COMMAND ${CMAKE_SOURCE_DIR}/tests/layering.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(layering PROPERTIES LABELS foundation TIMEOUT 30)
