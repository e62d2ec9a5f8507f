# The paths that installed files name (the units' ExecStart, the FILES of the manual pages), for
# the prefix they are installed under. Included at configure time, for the copies in the build
# folder that the tests read, and by cmake --install (install-configured.cmake), for the prefix
# that --prefix gives then.
#
# Inputs, set before the call:
#   KELVARA_INSTALL_SBINDIR, KELVARA_INSTALL_DATADIR  as GNUInstallDirs gives them (relative to
#                                                     the prefix, or absolute)
#   KELVARA_SYSTEMD_SYSTEM_UNIT_DIR    systemd's systemdsystemunitdir (pkg-config), or empty
#   KELVARA_SYSTEMD_SYSTEM_UNIT_PATH   systemd's systemdsystemunitpath, the folders it reads units
#                                      from, separated by ":", or empty

# kelvara_installed_paths(PREFIX): sets, in the caller's scope,
#   CMAKE_INSTALL_FULL_SBINDIR, KELVARA_SAMPLE_PLATFORM_FILE, KELVARA_EXPORT_SCHEMA_FILE
#   KELVARA_UNIT_DIR          where the units go under PREFIX; empty for a prefix of one's own
#   KELVARA_UNIT_DIR_SHOWN    the folder the pages name for the units: KELVARA_UNIT_DIR, or
#                             systemd's own where no unit is installed
#   KELVARA_UNIT_NOTE         what to tell the installer about the units; empty when systemd finds
#                             them by itself
function(kelvara_installed_paths prefix)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  foreach(kind SBINDIR DATADIR)
    set(dir "${KELVARA_INSTALL_${kind}}")
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${prefix}/${dir}")
    endif()
    set(full_${kind} "${dir}")
  endforeach()
  set(CMAKE_INSTALL_FULL_SBINDIR "${full_SBINDIR}" PARENT_SCOPE)
  set(KELVARA_SAMPLE_PLATFORM_FILE "${full_DATADIR}/kelvara/sample-platform.json" PARENT_SCOPE)
  set(KELVARA_EXPORT_SCHEMA_FILE "${full_DATADIR}/kelvara/kelvara-export.schema.json" PARENT_SCOPE)

  # A system prefix is one whose units systemd reads: /usr, whose folder systemd names itself, or
  # one whose lib/systemd/system is on systemd's search path (/usr/local).
  set(systemd_dir "${KELVARA_SYSTEMD_SYSTEM_UNIT_DIR}")
  if(systemd_dir STREQUAL "")
    set(systemd_dir /usr/lib/systemd/system)
  endif()
  string(REPLACE ":" ";" search_path "${KELVARA_SYSTEMD_SYSTEM_UNIT_PATH}")
  set(note "")
  set(home "$ENV{HOME}")
  string(REGEX REPLACE "(.)/+$" "\\1" home "${home}")
  string(LENGTH "${home}/" home_length)
  string(SUBSTRING "${prefix}/" 0 ${home_length} prefix_head)
  list(FIND search_path "${prefix}/lib/systemd/system" searched)
  if(prefix STREQUAL "/usr")
    set(unit_dir "${systemd_dir}")
  elseif(searched GREATER_EQUAL 0)
    set(unit_dir "${prefix}/lib/systemd/system")
  elseif(NOT home STREQUAL "" AND NOT home STREQUAL "/" AND prefix_head STREQUAL "${home}/")
    # A prefix of one's own: system units there would never run, and user units cannot serve
    # (the service runs as a user of its own and listens under /run).
    set(unit_dir "")
    string(CONCAT note "rhm-agent's systemd units are not installed: ${prefix} is under your home folder, "
      "and systemd runs system units only from its own folders; an installation as root into "
      "/usr or /usr/local has them")
  else()
    set(unit_dir "${prefix}/lib/systemd/system")
    string(CONCAT note "systemd does not read units from ${unit_dir}; to use them: "
      "systemctl link ${unit_dir}/rhm-agent.service ${unit_dir}/rhm-agent.socket, "
      "then systemctl enable --now rhm-agent.socket")
  endif()
  set(KELVARA_UNIT_DIR "${unit_dir}" PARENT_SCOPE)
  if(unit_dir STREQUAL "")
    set(KELVARA_UNIT_DIR_SHOWN "${systemd_dir}" PARENT_SCOPE)
  else()
    set(KELVARA_UNIT_DIR_SHOWN "${unit_dir}" PARENT_SCOPE)
  endif()
  set(KELVARA_UNIT_NOTE "${note}" PARENT_SCOPE)
endfunction()
