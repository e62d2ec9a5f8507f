# Runs mandoc -Tlint on every page of PAGES_DIR and fails on any message.
#
#   cmake -DMANDOC=mandoc -DPAGES_DIR=DIR -P man-lint.cmake
#
# mandoc looks up cross references among the installed system pages only, so a reference from one
# of these pages to another of them is taken as found when that page is in PAGES_DIR.
file(GLOB pages ${PAGES_DIR}/*.[1-8])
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
      if(line MATCHES "STYLE: referenced manual not found: Xr ([^ ]+) ([1-9])( \\([0-9]+ times\\))?$" AND
         EXISTS ${PAGES_DIR}/${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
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
