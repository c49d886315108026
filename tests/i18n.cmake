# Languages: the catalogs are complete and the template follows the code; plural forms, the
# clock in each language, the settings file and the language menu.
add_test(NAME po_check COMMAND ${CMAKE_SOURCE_DIR}/tests/i18n/check_po.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(po_check PROPERTIES TIMEOUT 60 LABELS i18n)

kestrin_add_test(i18n
  SOURCES ${CMAKE_SOURCE_DIR}/tests/i18n/test_i18n.cpp ${CMAKE_SOURCE_DIR}/tests/pages/pages_env.cpp
  ENV GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/bin
  LABELS i18n gui
  TIMEOUT 120
  DEPENDS translations)
target_compile_definitions(i18n PRIVATE KESTRIN_BUILD_ROOT="${CMAKE_BINARY_DIR}")
