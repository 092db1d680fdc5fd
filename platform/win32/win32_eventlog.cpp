/* The Application event log. */
#include "platform/platform.h"

#include <windows.h>

// The null server name selects the local machine's log.
OsEventSource OsRegisterEventSource(const char *sourceName)
{
    return (OsEventSource)RegisterEventSourceA(NULL, sourceName);
}

int OsReportEvent(OsEventSource source, uint16_t type, uint16_t category, uint32_t eventId,
                  uint16_t stringCount, const char **strings)
{
    // No user SID and no raw data are attached: an event carries its type, category, id and
    // strings.
    return ReportEventA((HANDLE)source, type, category, eventId, NULL, stringCount, 0, strings,
                        NULL);
}

// The source handle is invalid afterwards.
int OsDeregisterEventSource(OsEventSource source) { return DeregisterEventSource((HANDLE)source); }
