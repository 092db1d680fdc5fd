# Writes the message file of the event log from the event catalogue:
#   cmake -DCATALOGUE=service/event_catalogue.cpp -DOUTPUT=messages.mc -P event_messages.cmake
# One message per distinct event id, in id order, with severity and facility
# 0 so that the message ids are the plain ids the service writes, and the
# text "%1%0": the entry's one string, exactly, without a line break after it.
file(READ "${CATALOGUE}" source)
string(REGEX MATCHALL "{EV_[A-Z0-9_]+, *[0-9]+," entries "${source}")
set(ids)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^{EV_[A-Z0-9_]+, *([0-9]+),$" "\\1" id "${entry}")
  list(APPEND ids ${id})
endforeach()
list(REMOVE_DUPLICATES ids)
list(SORT ids COMPARE NATURAL)
if(NOT ids)
  message(FATAL_ERROR "no event ids found in ${CATALOGUE}")
endif()

set(text "; Generated from service/event_catalogue.cpp by cmake/event_messages.cmake.\n")
string(APPEND text "MessageIdTypedef=DWORD\n")
string(APPEND text "SeverityNames=(Plain=0x0)\n")
string(APPEND text "FacilityNames=(None=0x0)\n")
string(APPEND text "LanguageNames=(English=0x409:MSG00409)\n\n")
foreach(id IN LISTS ids)
  string(APPEND text "MessageId=${id}\nSeverity=Plain\nFacility=None\nLanguage=English\n%1%0\n.\n\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${text}")
# Left untouched when nothing changed, so that the resources are not rebuilt.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
