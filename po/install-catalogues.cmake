# Installs the compiled catalogues into KELVARA_LOCALEDIR (under DESTDIR), one per text domain of
# KELVARA_TEXT_DOMAINS and language of KELVARA_LINGUAS, from KELVARA_LOCALE_BUILD_DIR; run by
# cmake --install as the catalogue component.
#
# That directory is the C library's own, so it is usually root's even when the rest goes under a
# prefix of one's own. When a language's directory, or the nearest one of its parents that exists,
# cannot be written, the catalogues are left out with a warning that says how to install them;
# every other failure is an error as in any installation.
foreach(lang IN LISTS KELVARA_LINGUAS)
  set(destination "$ENV{DESTDIR}${KELVARA_LOCALEDIR}/${lang}/LC_MESSAGES")
  set(existing "${destination}")
  while(NOT EXISTS "${existing}")
    get_filename_component(existing "${existing}" DIRECTORY)
  endwhile()
  execute_process(COMMAND test -w "${existing}" RESULT_VARIABLE writable)
  if(NOT writable EQUAL 0)
    message(WARNING "The message catalogues are not installed: ${existing} is not writable. "
      "They belong in the C library's directory ${KELVARA_LOCALEDIR} whatever the prefix; "
      "install them as root with: cmake --install BUILD --component catalogue")
    return()
  endif()
endforeach()
# file(INSTALL) puts DESTDIR in front itself, as for the files of install().
foreach(lang IN LISTS KELVARA_LINGUAS)
  set(files "")
  foreach(domain IN LISTS KELVARA_TEXT_DOMAINS)
    list(APPEND files "${KELVARA_LOCALE_BUILD_DIR}/${lang}/LC_MESSAGES/${domain}.mo")
  endforeach()
  file(INSTALL DESTINATION "${KELVARA_LOCALEDIR}/${lang}/LC_MESSAGES" TYPE FILE FILES ${files})
endforeach()
