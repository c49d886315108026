# Languages: the catalogs are complete and the template follows the code.
add_test(NAME po_check COMMAND ${CMAKE_SOURCE_DIR}/tests/i18n/check_po.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(po_check PROPERTIES TIMEOUT 60 LABELS i18n)
