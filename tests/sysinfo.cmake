# System information report: its rules on fixture trees, and one run on this machine.
kestrin_add_test(sysinfo
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_sysinfo.cpp
  LABELS sysinfo
  TIMEOUT 60)

# Name and address lines for a host the test names itself (own mount and UTS namespaces; root).
kestrin_add_test(sysinfo_names
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_sysinfo_names.cpp
  LABELS sysinfo
  TIMEOUT 60)
