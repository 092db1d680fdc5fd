/* The simulated event log: every entry is kept for the test to read. */
#include "platform/sim/sim_internal.h"

// Stands in for the system's event log calls. Registering hands out a handle whose object is the
// source's name, reporting looks that name up again and appends a record to one shared list, and
// deregistering closes the handle. SimEventLogReset empties the list and makes the log reachable.
static std::vector<SimEventRecord> entries;
static bool reachable;

void SimEventLogReset()
{
    entries.clear();
    reachable = true;
}

std::vector<SimEventRecord> SimEvents() { return entries; }
void SimClearEvents() { entries.clear(); }
void SimSetEventLogReachable(bool value) { reachable = value; }

OsEventSource OsRegisterEventSource(const char *sourceName)
{
    if (SimEnter(SIM_OP_REGISTER_EVENT_SOURCE))
        return nullptr;
    // Reachability is checked only here, so a source registered earlier can still report after the
    // log becomes unreachable.
    if (!reachable) {
        OsSetLastError(1722); /* RPC_S_SERVER_UNAVAILABLE */
        return nullptr;
    }
    return SimHandleNew(SIM_HANDLE_EVENT_SOURCE, std::make_shared<std::string>(sourceName));
}

int OsReportEvent(OsEventSource source, uint16_t type, uint16_t category, uint32_t eventId,
                  uint16_t stringCount, const char **strings)
{
    if (SimEnter(SIM_OP_REPORT_EVENT))
        return 0;
    std::shared_ptr<void> name = SimHandleObject(source, SIM_HANDLE_EVENT_SOURCE);
    // A closed handle and an open one of another kind both give null, and nothing is recorded.
    if (!name) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    SimEventRecord entry{*(std::string *)name.get(), type, category, eventId, false, {}, 0,
                         SimNowMs()};
    for (uint16_t i = 0; i < stringCount; i++)
        entry.strings.push_back(strings[i]);
    entries.push_back(entry);
    return 1;
}

int OsDeregisterEventSource(OsEventSource source)
{
    if (!SimHandleClose(source, SIM_HANDLE_EVENT_SOURCE)) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}
