# Runs at install time (included from the generated install script).
# Puts bin/kestrin (a link to the client installed in CMAKE_INSTALL_PREFIX), the desktop
# entry that handles vantle:// links, the icons, the AppStream metadata, the install helper's
# polkit action, the manual page and the documentation under KESTRIN_DESKTOP_PREFIX, and registers the scheme handler when
# KESTRIN_DESKTOP_REGISTER is true and nothing is staged.
#
# Inputs: CMAKE_INSTALL_PREFIX, KESTRIN_DESKTOP_PREFIX, KESTRIN_DESKTOP_REGISTER,
#         KESTRIN_PACKAGING_SRC (templates), KESTRIN_PACKAGING_BIN (scratch),
#         KESTRIN_GEN_DIR (generated files), KESTRIN_ICON_DIR (rendered icons),
#         KESTRIN_LOCALE_BUILD_DIR (the built catalogs), KESTRIN_LINGUAS (the languages shipped).

set(KESTRIN_APP_DIR "${CMAKE_INSTALL_PREFIX}")
# The paths land in a desktop-entry Exec line; refuse anything that would need quoting
# rules of its own there.
foreach(_p "${KESTRIN_APP_DIR}" "${KESTRIN_DESKTOP_PREFIX}")
  if(NOT _p MATCHES "^/[A-Za-z0-9_./+-]*$")
    message(FATAL_ERROR "install path '${_p}' must be an absolute path of letters, digits and _./+-")
  endif()
endforeach()
set(KESTRIN_LAUNCHER "${KESTRIN_DESKTOP_PREFIX}/bin/kestrin")
set(_share "${KESTRIN_DESKTOP_PREFIX}/share")

# One staging folder per target directory, so that two installs at once do not collide.
string(MD5 _key "${KESTRIN_APP_DIR}|${KESTRIN_DESKTOP_PREFIX}")
set(_stage "${KESTRIN_PACKAGING_BIN}/desktop-stage/${_key}")
file(MAKE_DIRECTORY "${_stage}")
configure_file("${KESTRIN_GEN_DIR}/vantle.desktop.in" "${_stage}/vantle.desktop" @ONLY)
configure_file("${KESTRIN_PACKAGING_SRC}/org.example.vantle.policy.in" "${_stage}/org.example.vantle.policy" @ONLY)

# bin/kestrin: a relative link where both sit under one prefix (as /usr/bin and
# /usr/lib/vantle do), so that the staged tree means the same wherever it is unpacked.
file(RELATIVE_PATH _target "${KESTRIN_DESKTOP_PREFIX}/bin" "${KESTRIN_APP_DIR}/kestrin")
if(_target MATCHES "^\\.\\./\\.\\./\\.\\./")
  set(_target "${KESTRIN_APP_DIR}/kestrin")
endif()
set(_link "$ENV{DESTDIR}${KESTRIN_LAUNCHER}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${KESTRIN_DESKTOP_PREFIX}/bin")
file(REMOVE "${_link}")
file(CREATE_LINK "${_target}" "${_link}" SYMBOLIC)
message(STATUS "Installing: ${_link} -> ${_target}")

file(INSTALL DESTINATION "${_share}/applications" TYPE FILE FILES "${_stage}/vantle.desktop")
file(GLOB _sizes RELATIVE "${KESTRIN_ICON_DIR}" "${KESTRIN_ICON_DIR}/*")
foreach(_s IN LISTS _sizes)
  file(GLOB _icon "${KESTRIN_ICON_DIR}/${_s}/vantle.*")
  file(INSTALL DESTINATION "${_share}/icons/hicolor/${_s}/apps" TYPE FILE FILES ${_icon})
endforeach()
file(INSTALL DESTINATION "${_share}/metainfo" TYPE FILE FILES "${KESTRIN_GEN_DIR}/org.example.vantle.metainfo.xml")
# The install helper's polkit action (read from /usr/share only, so it counts for the package).
file(INSTALL DESTINATION "${_share}/polkit-1/actions" TYPE FILE FILES "${_stage}/org.example.vantle.policy")
# The catalogs of the shipped languages (not the test-only pseudo language), where the
# client looks from its prefix: ../../share/locale.
# An install whose share/ is elsewhere (a private prefix) keeps a copy beside the client too.
get_filename_component(_beside "${KESTRIN_APP_DIR}/../../share" ABSOLUTE)
get_filename_component(_share_abs "${_share}" ABSOLUTE)
foreach(_lang IN LISTS KESTRIN_LINGUAS)
  file(INSTALL DESTINATION "${_share}/locale/${_lang}/LC_MESSAGES" TYPE FILE
       FILES "${KESTRIN_LOCALE_BUILD_DIR}/${_lang}/LC_MESSAGES/vantle.mo")
  if(NOT _beside STREQUAL _share_abs)
    file(INSTALL DESTINATION "${KESTRIN_APP_DIR}/locale/${_lang}/LC_MESSAGES" TYPE FILE
         FILES "${KESTRIN_LOCALE_BUILD_DIR}/${_lang}/LC_MESSAGES/vantle.mo")
  endif()
endforeach()
file(INSTALL DESTINATION "${_share}/man/man1" TYPE FILE FILES "${KESTRIN_GEN_DIR}/kestrin.1.gz")
file(INSTALL DESTINATION "${_share}/doc/vantle" TYPE FILE FILES
     "${KESTRIN_PACKAGING_SRC}/copyright" "${KESTRIN_GEN_DIR}/changelog.gz")

# A staged install (DESTDIR, cpack) registers nothing: on the target machine the package's
# triggers do (desktop-file-utils, the icon cache).
if(KESTRIN_DESKTOP_REGISTER AND "$ENV{DESTDIR}" STREQUAL "")
  set(_apps "${_share}/applications")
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
  if(_gtk_icon_cache AND EXISTS "${_share}/icons/hicolor/index.theme")
    execute_process(COMMAND "${_gtk_icon_cache}" -q -t "${_share}/icons/hicolor"
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
