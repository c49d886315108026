# Writes the translation template from the files of POTFILES.
#   cmake -DSRC=<source dir> -DOUT=<template> [-DXGETTEXT=...] [-DMSGCAT=...] -P template.cmake
# Locations carry file names only, so that moving code within a file leaves the template as
# it is; the creation date is the one thing that changes from run to run.
foreach(v SRC OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "template.cmake: ${v} is not set")
  endif()
endforeach()
if(NOT XGETTEXT)
  find_program(XGETTEXT xgettext REQUIRED)
endif()
file(STRINGS "${SRC}/po/POTFILES" _lines)
set(_code)
set(_desktop)
set(_xml)
foreach(l IN LISTS _lines)
  string(STRIP "${l}" l)
  if(l STREQUAL "" OR l MATCHES "^#")
    continue()
  elseif(l MATCHES "\\.desktop\\.in$")
    list(APPEND _desktop "${l}")
  elseif(l MATCHES "\\.xml\\.in$")
    list(APPEND _xml "${l}")
  else()
    list(APPEND _code "${l}")
  endif()
endforeach()
set(_common --from-code=UTF-8 --add-comments=TRANSLATORS: --add-location=file
    --package-name=vantle --msgid-bugs-address=maintainers@example.org)
get_filename_component(_outdir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_outdir}")
# Made beside the template first: an unchanged template keeps its file and its date.
set(_final "${OUT}")
set(OUT "${OUT}.new")
file(REMOVE "${OUT}")
execute_process(
  COMMAND "${XGETTEXT}" ${_common} --language=C++ --keyword=_ --keyword=N_ --keyword=C_:1c,2
          --keyword=NC_:1c,2 --keyword=g_dpgettext2:2c,3 --keyword=ngettext:1,2 --keyword=g_dngettext:2,3
          -o "${OUT}" ${_code}
  WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "xgettext failed on the code (${_rc})")
endif()
if(_desktop)
  # Only what a desktop shows; the icon's name is not a text.
  execute_process(
    COMMAND "${XGETTEXT}" ${_common} --join-existing --language=Desktop --keyword= --keyword=Name
            --keyword=GenericName --keyword=Comment --keyword=Keywords -o "${OUT}" ${_desktop}
    WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "xgettext failed on the desktop entry (${_rc})")
  endif()
endif()
if(_xml)
  execute_process(
    COMMAND "${XGETTEXT}" ${_common} --join-existing --its=/usr/share/gettext/its/metainfo.its -o "${OUT}" ${_xml}
    WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "xgettext failed on the metadata (${_rc})")
  endif()
endif()
# The header says what the file is for: xgettext leaves placeholders in it.
file(READ "${OUT}" _pot)
string(REPLACE "# SOME DESCRIPTIVE TITLE.\n# Copyright (C) YEAR THE PACKAGE'S COPYRIGHT HOLDER\n# This file is distributed under the same license as the vantle package.\n# FIRST AUTHOR <EMAIL@ADDRESS>, YEAR.\n"
       "# Translation template of the Vantle client.\n# Made by the update-po target; do not edit by hand.\n" _pot "${_pot}")
string(REGEX REPLACE "\"POT-Creation-Date:[^\n]*\n" "" _new_body "${_pot}")
set(_old_body "")
if(EXISTS "${_final}")
  file(READ "${_final}" _old)
  string(REGEX REPLACE "\"POT-Creation-Date:[^\n]*\n" "" _old_body "${_old}")
endif()
if(NOT _new_body STREQUAL _old_body)
  file(WRITE "${_final}" "${_pot}")
endif()
file(REMOVE "${OUT}")
