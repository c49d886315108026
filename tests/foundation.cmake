# The support library (and the tests' own child processes), start-up and the main window.
kestrin_add_test(support_lib
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_log.cpp ${CMAKE_SOURCE_DIR}/tests/test_sbuf.cpp
          ${CMAKE_SOURCE_DIR}/tests/test_json.cpp ${CMAKE_SOURCE_DIR}/tests/test_authcode.cpp
          ${CMAKE_SOURCE_DIR}/tests/test_child.cpp
  LABELS foundation
  TIMEOUT 120)

kestrin_add_test(startup
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_startup.cpp
  LABELS foundation
  TIMEOUT 120
  DEPENDS kestrin)

# The real executable, started as a web page or a user would start it.
kestrin_add_test(startup_exe
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_startup_exe.cpp
  LABELS foundation gui
  TIMEOUT 180
  DEPENDS kestrin)

set(_window_deps kestrin)
if(TARGET facility-sim)
  list(APPEND _window_deps facility-sim)
endif()
kestrin_add_test(window
  SOURCES ${CMAKE_SOURCE_DIR}/tests/test_window.cpp
  LABELS foundation gui
  TIMEOUT 120
  DEPENDS ${_window_deps})
