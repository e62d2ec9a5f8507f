# Runs mandoc -Tlint on every page of PAGES_DIR and fails on any message, but two:
#
#   cmake -DMANDOC=mandoc -DPAGES_DIR=DIR -DSOURCE_DIR=DIR -DPACKAGE=NAME [-DUNBUILT_PAGES=PAGE;...]
#         -P man-lint.cmake
#
# - mandoc looks up cross references among the installed system pages only, so a reference from
#   one of these pages to another of them is taken as found when that page is in PAGES_DIR, and a
#   reference to a page of UNBUILT_PAGES (NAME.SECTION, the pages of programs this build leaves
#   out) is taken as found too: it names a program of the package that another build has.
# - ".Os PACKAGE VERSION" puts the package's version in the footer on purpose; mandoc's style hint
#   against naming the system is meant for the pages of an operating system's own programs.
cmake_minimum_required(VERSION 3.20)

# A page of the source tree (SOURCE_DIR) that man -l would show as it stands holds no placeholder:
# the sources with placeholders are the NAME.SECTION.in templates, and the configured pages none.
file(GLOB source_pages ${SOURCE_DIR}/*.[1-8])
file(GLOB pages ${PAGES_DIR}/*.[1-8])
foreach(page IN LISTS source_pages pages)
  file(STRINGS ${page} placeholders REGEX "@[A-Za-z_]+@")
  if(placeholders)
    message(FATAL_ERROR "${page} holds a placeholder: ${placeholders}")
  endif()
endforeach()

if(NOT pages)
  message(FATAL_ERROR "no manual page in ${PAGES_DIR}")
endif()
set(failed FALSE)
foreach(page IN LISTS pages)
  execute_process(COMMAND ${MANDOC} -Tlint -Wall ${page}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "\n$" "" messages "${out}${err}")
  set(faults "")
  if(NOT messages STREQUAL "")
    string(REPLACE "\n" ";" messages "${messages}")
    foreach(line IN LISTS messages)
      if(line MATCHES "STYLE: referenced manual not found: Xr ([^ ]+) ([1-9])( \\([0-9]+ times\\))?$")
        set(referenced ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
        if(EXISTS ${PAGES_DIR}/${referenced} OR referenced IN_LIST UNBUILT_PAGES)
          continue()
        endif()
      endif()
      if(line MATCHES "STYLE: operating system explicitly specified: Os ${PACKAGE} ")
        continue()
      endif()
      list(APPEND faults "${line}")
    endforeach()
  endif()
  if(faults)
    string(REPLACE ";" "\n" faults "${faults}")
    message("${faults}")
    set(failed TRUE)
  elseif(NOT rc EQUAL 0 AND messages STREQUAL "")
    message("mandoc -Tlint ${page} failed with status ${rc}")
    set(failed TRUE)
  else()
    message(STATUS "${page}: clean")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "mandoc -Tlint found faults")
endif()
