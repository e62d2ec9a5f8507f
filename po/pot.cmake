# Makes the template of a message catalogue from its sources.
#
#   cmake [-DDOMAIN=NAME] -DSOURCES_FILE=LIST -DPOT=NAME.pot [-DCHECK=ON -DWORK_DIR=DIR] -P pot.cmake
#
# DOMAIN is the text domain, ORVL_QMX (the program's, the default), kelvara-platform or rhm-agent;
# SOURCES_FILE lists the source files, one per line. Without CHECK the template POT is rewritten
# when its messages changed and left alone when only the creation date would differ, so that a
# rebuild never makes a diff of its own. With CHECK nothing is written outside WORK_DIR: the script
# fails, showing the difference, when POT is not what the sources give.
cmake_minimum_required(VERSION 3.20)

foreach(var SOURCES_FILE POT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pot.cmake: ${var} is not set")
  endif()
endforeach()
find_program(XGETTEXT_EXECUTABLE xgettext REQUIRED)
if(NOT DEFINED DOMAIN)
  set(DOMAIN ORVL_QMX)
endif()

if(CHECK)
  set(new_pot "${WORK_DIR}/${DOMAIN}.pot.new")
else()
  set(new_pot "${POT}.new")
endif()

# How each domain's sources mark their texts. --keyword alone drops xgettext's own keywords, so
# that each domain names its own: a text of one domain never lands in another's template.
#   ORVL_QMX: MSG() marks a message (the program's gettext(), looked up once per call site),
#     gettext() one of kelvara-export, which shares the program's texts, and so does the report's
#     row sink rowPut(), whose format (its second argument) is looked up when the row is printed.
#     The texts are printf formats, so xgettext flags them c-format and msgfmt checks every
#     translation's conversions.
#   kelvara-platform: platformText() (dgettext() in that domain); a text that goes to formatText()
#     or to fprintf() is a printf format.
#   rhm-agent: agentText() looks a text up, markedText() marks one where it is defined (the usage).
# Messages are sorted and carry no source locations, so moving code around does not change the
# template.
if(DOMAIN STREQUAL "ORVL_QMX")
  set(keywords --keyword=MSG --flag=MSG:1:c-format --keyword=gettext --flag=gettext:1:c-format
    --keyword=rowPut:2 --flag=rowPut:2:c-format)
  set(title "The messages of kelvara, text domain ORVL_QMX.")
elseif(DOMAIN STREQUAL "kelvara-platform")
  set(keywords --keyword=platformText --flag=formatText:1:c-format)
  set(title "The messages of kelvara's platform layer, text domain kelvara-platform.")
elseif(DOMAIN STREQUAL "rhm-agent")
  set(keywords --keyword=agentText --keyword=markedText --flag=formatText:1:c-format)
  set(title "The messages of rhm-agent, text domain rhm-agent.")
else()
  message(FATAL_ERROR "pot.cmake: no text domain ${DOMAIN}")
endif()
execute_process(
  COMMAND ${XGETTEXT_EXECUTABLE}
    --language=C++ --from-code=UTF-8 --keyword ${keywords}
    --no-location --no-wrap --sort-output --add-comments=TRANSLATORS:
    --package-name=kelvara --copyright-holder= --msgid-bugs-address=
    --files-from=${SOURCES_FILE} --output=${new_pot}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xgettext failed:\n${err}")
endif()

# xgettext leaves placeholders in the comment above the header; say what the file is instead.
file(READ ${new_pot} text)
string(REGEX REPLACE "^# SOME DESCRIPTIVE TITLE\.\n([^\n]*\n)# FIRST AUTHOR[^\n]*\n" "# ${title}\n\\1" text "${text}")
file(WRITE ${new_pot} "${text}")

# The contents of a template without its creation date, the one line that changes on every run.
function(read_without_date file out)
  if(EXISTS ${file})
    file(READ ${file} text)
    string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"\n" "" text "${text}")
  else()
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_without_date(${new_pot} new_text)
read_without_date(${POT} old_text)

if(CHECK)
  if(NOT new_text STREQUAL old_text)
    find_program(DIFF_EXECUTABLE diff)
    if(DIFF_EXECUTABLE)
      execute_process(COMMAND ${DIFF_EXECUTABLE} -u ${POT} ${new_pot})
    endif()
    message(FATAL_ERROR "${POT} is out of date with the sources: "
      "rebuild the target update-pot, then merge the translations (target update-po).")
  endif()
  file(REMOVE ${new_pot})
  message(STATUS "${POT} is up to date")
elseif(new_text STREQUAL old_text)
  file(REMOVE ${new_pot})
  message(STATUS "${POT} unchanged")
else()
  file(RENAME ${new_pot} ${POT})
  message(STATUS "${POT} rewritten")
endif()
