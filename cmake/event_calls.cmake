# Writes the typed calls of the event catalogue:
#   cmake -DCATALOGUE=service/event_catalogue.cpp -DOUTPUT=event_calls.h -P event_calls.cmake
# One inline function per entry, LogCatalogueEvent_<key>(bufferBytes, ...),
# with one parameter per conversion of the entry's text: %s an EventText,
# %i and %d an EventInt, %u an EventUnsigned, %% none (service/event_arguments.h).
# The LogCatalogueEvent macros in service/service.h call them by the key's
# name, so that a call whose arguments do not fit its entry's text does not
# compile. Any other conversion stops the build: it would need a type here.
file(READ "${CATALOGUE}" source)
# A text's semicolons would split the lists below.
string(REPLACE ";" "<semicolon>" source "${source}")
set(space "[ \t\r\n]*")
set(entry_pattern "{(EV_[A-Z0-9_]+),${space}([0-9]+),${space}[A-Z_]+,${space}\"([^\"]*)\"${space}}")
string(REGEX MATCHALL "${entry_pattern}" entries "${source}")
string(REGEX MATCHALL "{EV_[A-Z0-9_]+," heads "${source}")
list(LENGTH entries entry_count)
list(LENGTH heads head_count)
if(entry_count EQUAL 0 OR NOT entry_count EQUAL head_count)
  message(FATAL_ERROR "${CATALOGUE}: ${head_count} entries, ${entry_count} of them read as "
                      "{EV_KEY, id, type, \"text\"} with the text one string literal")
endif()

set(text "/* Generated from service/event_catalogue.cpp by cmake/event_calls.cmake. */\n")
string(APPEND text "#ifndef LARKSPIRE_EVENT_CALLS_H\n#define LARKSPIRE_EVENT_CALLS_H\n\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^${entry_pattern}$" "\\1" key "${entry}")
  string(REGEX REPLACE "^${entry_pattern}$" "\\2" id "${entry}")
  string(REGEX REPLACE "^${entry_pattern}$" "\\3" format "${entry}")
  string(REGEX MATCHALL "%[^a-zA-Z%]*[a-zA-Z%]" conversions "${format}")
  set(parameters "uint32_t bufferBytes")
  set(arguments "bufferBytes, (int)${key}")
  set(index 0)
  foreach(conversion IN LISTS conversions)
    if(conversion STREQUAL "%%")
      continue()
    endif()
    math(EXPR index "${index} + 1")
    if(conversion MATCHES "^%[-+ #0-9]*s$")
      set(type EventText)
      set(member text)
    elseif(conversion MATCHES "^%[-+ #0-9]*[id]$")
      set(type EventInt)
      set(member value)
    elseif(conversion MATCHES "^%[-+ #0-9]*u$")
      set(type EventUnsigned)
      set(member value)
    else()
      message(FATAL_ERROR "${CATALOGUE}: ${key}'s text has the conversion ${conversion}, which "
                          "cmake/event_calls.cmake has no argument type for")
    endif()
    string(APPEND parameters ", ${type} argument${index}")
    string(APPEND arguments ", argument${index}.${member}")
  endforeach()
  string(REPLACE "*/" "* /" comment "${format}")
  string(APPEND text "/* ${id}: \"${comment}\" */\n")
  string(APPEND text "inline void LogCatalogueEvent_${key}(${parameters})\n")
  string(APPEND text "{\n    LogCatalogueEventArguments(${arguments});\n}\n\n")
endforeach()
string(APPEND text "#endif\n")
string(REPLACE "<semicolon>" ";" text "${text}")

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(WRITE "${OUTPUT}.new" "${text}")
# Left untouched when nothing changed, so that nothing is recompiled.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
