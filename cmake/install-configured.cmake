# Installs files made from templates with the paths of the prefix that cmake --install installs
# under (CMAKE_INSTALL_PREFIX at that time, as --prefix gives it), not the one of the build's
# configuration. Run by install(CODE) with these set:
#
#   KELVARA_CONFIGURED_FILES   TEMPLATE|FOLDER|NAME for every file: FOLDER is relative to the
#                              prefix or absolute, or "<units>" for systemd's folder
#   KELVARA_PATHS_SCRIPT       InstalledPaths.cmake
#   and its inputs, and whatever else the templates name (@VAR@)
#
# A unit whose folder is left out (a prefix of one's own) is not installed, and the installation
# says why; where systemd does not read the units' folder, it says how to use them.
include("${KELVARA_PATHS_SCRIPT}")
kelvara_installed_paths("${CMAKE_INSTALL_PREFIX}")

# The made files wait in a folder of their own: the build folder may be read-only to the installer.
string(RANDOM LENGTH 12 stamp)
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
set(staging "${tmp}/kelvara-install.${stamp}")
file(MAKE_DIRECTORY "${staging}")
set(unit_told FALSE)
foreach(entry IN LISTS KELVARA_CONFIGURED_FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 template)
  list(GET parts 1 folder)
  list(GET parts 2 name)
  if(folder STREQUAL "<units>")
    if(NOT unit_told AND NOT KELVARA_UNIT_NOTE STREQUAL "")
      message(STATUS "${KELVARA_UNIT_NOTE}")
      set(unit_told TRUE)
    endif()
    if(KELVARA_UNIT_DIR STREQUAL "")
      continue()
    endif()
    set(folder "${KELVARA_UNIT_DIR}")
  elseif(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  configure_file("${template}" "${staging}/${name}" @ONLY)
  # file(INSTALL) puts DESTDIR in front and lists the file in the manifest, as for install().
  file(INSTALL DESTINATION "${folder}" TYPE FILE FILES "${staging}/${name}")
endforeach()
file(REMOVE_RECURSE "${staging}")
