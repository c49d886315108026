# Runs at install time (included from the generated install script).
# Puts the launcher, the desktop entry that handles vantle:// links and the icon under
# KESTRIN_DESKTOP_PREFIX, pointing at the client installed in CMAKE_INSTALL_PREFIX, and
# registers the scheme handler when KESTRIN_DESKTOP_REGISTER is true and nothing is staged.
#
# Inputs: CMAKE_INSTALL_PREFIX, KESTRIN_DESKTOP_PREFIX, KESTRIN_DESKTOP_REGISTER,
#         KESTRIN_PACKAGING_SRC (templates), KESTRIN_PACKAGING_BIN (scratch),
#         KESTRIN_ICON_DIR (rendered icons, may be empty).

set(KESTRIN_APP_DIR "${CMAKE_INSTALL_PREFIX}")
# The directory lands inside a shell word and a desktop-entry Exec line; refuse anything
# that would need quoting rules of its own there.
if(NOT KESTRIN_APP_DIR MATCHES "^/[A-Za-z0-9_./+-]*$")
  message(FATAL_ERROR "install prefix '${KESTRIN_APP_DIR}' must be an absolute path of letters, digits and _./+-")
endif()
if(NOT KESTRIN_DESKTOP_PREFIX MATCHES "^/")
  message(FATAL_ERROR "KESTRIN_DESKTOP_PREFIX '${KESTRIN_DESKTOP_PREFIX}' must be an absolute path")
endif()

# One staging folder per target directory, so that two installs at once do not collide.
string(MD5 _key "${KESTRIN_APP_DIR}|${KESTRIN_DESKTOP_PREFIX}")
set(_stage "${KESTRIN_PACKAGING_BIN}/desktop-stage/${_key}")
file(MAKE_DIRECTORY "${_stage}")
configure_file("${KESTRIN_PACKAGING_SRC}/launcher.sh.in" "${_stage}/kestrin" @ONLY)
configure_file("${KESTRIN_PACKAGING_SRC}/vantle.desktop.in" "${_stage}/vantle.desktop" @ONLY)

file(INSTALL DESTINATION "${KESTRIN_DESKTOP_PREFIX}/bin" TYPE PROGRAM FILES "${_stage}/kestrin")
file(INSTALL DESTINATION "${KESTRIN_DESKTOP_PREFIX}/share/applications" TYPE FILE FILES "${_stage}/vantle.desktop")
if(KESTRIN_ICON_DIR)
  file(GLOB _sizes RELATIVE "${KESTRIN_ICON_DIR}" "${KESTRIN_ICON_DIR}/*")
  foreach(_s IN LISTS _sizes)
    file(INSTALL DESTINATION "${KESTRIN_DESKTOP_PREFIX}/share/icons/hicolor/${_s}/apps"
         TYPE FILE FILES "${KESTRIN_ICON_DIR}/${_s}/vantle.png")
  endforeach()
endif()

# A staged install (DESTDIR, cpack) registers nothing: the package's own scripts do that
# on the target machine.
if(KESTRIN_DESKTOP_REGISTER AND "$ENV{DESTDIR}" STREQUAL "")
  set(_apps "${KESTRIN_DESKTOP_PREFIX}/share/applications")
  find_program(_udd update-desktop-database)
  if(_udd)
    # Builds mimeinfo.cache, which is what makes the handler known to every user.
    execute_process(COMMAND "${_udd}" -q "${_apps}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(WARNING "update-desktop-database ${_apps} failed (${_rc})")
    endif()
  else()
    message(WARNING "update-desktop-database not found: vantle:// links are not registered")
  endif()
  find_program(_xdg_mime xdg-mime)
  if(_xdg_mime)
    # The installing user's own default, so that an older handler of theirs does not win.
    execute_process(COMMAND "${_xdg_mime}" default vantle.desktop x-scheme-handler/vantle
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(WARNING "xdg-mime default vantle.desktop x-scheme-handler/vantle failed (${_rc})")
    endif()
  endif()
  find_program(_gtk_icon_cache gtk-update-icon-cache)
  if(_gtk_icon_cache AND EXISTS "${KESTRIN_DESKTOP_PREFIX}/share/icons/hicolor/index.theme")
    execute_process(COMMAND "${_gtk_icon_cache}" -q -t "${KESTRIN_DESKTOP_PREFIX}/share/icons/hicolor"
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
