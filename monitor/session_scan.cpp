/*
 * Fine control's scan pass, for the session rule: the loads of the
 * monitored processes summed per session from the pass's own readings, each
 * session's account (the owner of the first of its processes the walk
 * meets) and budget, and the processes of every session over its budget
 * handed to detection beside the overloaded ones. Nothing is read or
 * allocated when no session budget is in use.
 */
#include <atomic>

#include "base/base.h"
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "throttle/controller.h"
#include "throttle/session_rule.h"
#include "throttle/throttle.h"

#include <cstring>

#define FIRST_CAPACITY 8u

bool SessionOfProcess(const OsProcessEntry *entry, uint32_t *sessionId)
{
    return OsProcessIdToSessionId(entry->th32ProcessID, sessionId) != 0;
}

void BeginSessionScan(SessionScan *scan)
{
    scan->inUse = SessionBudgetsInUse();
}

static int32_t SessionIndexOf(SessionScan *scan, const OsProcessEntry *entry, uint32_t sessionId)
{
    for (uint32_t i = 0; i < scan->sessionCount; i++)
        if (scan->sessions[i].sessionId == sessionId)
            return (int32_t)i;
    if (!MakeRoom((void **)&scan->sessions, scan->sessionCount, &scan->sessionCapacity,
                  sizeof(SessionLoad), FIRST_CAPACITY))
        return -1;
    SessionLoad *session = &scan->sessions[scan->sessionCount];
    memset(session, 0, sizeof *session);
    session->sessionId = sessionId;
    /* The services' session has no budget, and no account to look up. */
    if (sessionId != 0) {
        LookupProcessOwner(entry->th32ProcessID, session->userName, session->domainName);
        session->budgetHundredths = AccountSessionBudget(session->domainName, session->userName);
    }
    return (int32_t)scan->sessionCount++;
}

void NoteSessionProcess(SessionScan *scan, const OsProcessEntry *entry, uint32_t listedSessionId,
                        int32_t loadHundredths, bool overloaded)
{
    /* Our own process is a service's (under Wine it shares the users'
     * session): never part of a session's load. */
    if (!scan->inUse || entry->th32ProcessID == OsGetCurrentProcessId())
        return;
    /* The process list names each process's session; the snapshots don't. */
    uint32_t sessionId = listedSessionId;
    if (sessionId == UNKNOWN_SESSION_ID && !SessionOfProcess(entry, &sessionId))
        return;
    int32_t index = SessionIndexOf(scan, entry, sessionId);
    if (index < 0) {
        scan->dropped = true;
        return;
    }
    SessionLoad *session = &scan->sessions[index];
    session->loadHundredths += loadHundredths > 0 ? (uint32_t)loadHundredths : 0u;
    /* A process under the floor has no thread that reaches it. */
    bool candidate = session->budgetHundredths != 0 &&
                     loadHundredths >= (int32_t)SessionCandidateFloorHundredths();
    if (!overloaded && !candidate)
        return;
    if (!MakeRoom((void **)&scan->processes, scan->processCount, &scan->processCapacity,
                  sizeof(SessionProcess), FIRST_CAPACITY)) {
        scan->dropped = true;
        return;
    }
    SessionProcess *kept = &scan->processes[scan->processCount++];
    kept->entry = *entry;
    kept->sessionIndex = (uint32_t)index;
    kept->overloaded = overloaded;
}

static bool OverBudget(const SessionLoad *session)
{
    return session->budgetHundredths != 0 && session->loadHundredths > session->budgetHundredths;
}

static SessionLoad *SessionOfOverloaded(SessionScan *scan, uint32_t processId)
{
    for (uint32_t i = 0; i < scan->processCount; i++)
        if (scan->processes[i].overloaded && scan->processes[i].entry.th32ProcessID == processId)
            return &scan->sessions[scan->processes[i].sessionIndex];
    return nullptr;
}

/* Whether detection gets a process of the session: it then tells the
 * table the session's free load with its own plan. */
static bool SessionIsHanded(const SessionScan *scan, uint32_t sessionIndex,
                            const OverloadedProcess *overloaded, uint32_t count)
{
    const SessionLoad *session = &scan->sessions[sessionIndex];
    for (uint32_t i = 0; i < scan->processCount; i++) {
        const SessionProcess *process = &scan->processes[i];
        if (process->sessionIndex != sessionIndex)
            continue;
        if (process->overloaded) {
            for (uint32_t j = 0; j < count; j++)
                if (overloaded[j].entry.th32ProcessID == process->entry.th32ProcessID)
                    return true;
        } else if (OverBudget(session)) {
            return true;
        }
    }
    return false;
}

/* Sessions already held that detection does not get: their free load as
 * this pass saw it. A session that lost its budget lets its throttles go. */
static void PublishUnhandedSessions(const SessionScan *scan, const OverloadedProcess *overloaded,
                                    uint32_t count)
{
    for (uint32_t i = 0; i < scan->sessionCount; i++) {
        const SessionLoad *session = &scan->sessions[i];
        if (session->budgetHundredths && SessionIsHanded(scan, i, overloaded, count))
            continue;
        PublishSessionLoad(session->sessionId, session->budgetHundredths,
                           (int64_t)session->loadHundredths -
                               SessionThrottleLoadHundredths(session->sessionId),
                           false);
    }
}

static std::atomic<uint32_t> sessionsOverBudget;

uint32_t SessionsOverBudgetLastPass(void) { return sessionsOverBudget.load(); }

const OverloadedProcess *HandOnWithSessions(SessionScan *scan, OverloadedProcess *overloaded,
                                            uint32_t *count)
{
    uint32_t over = 0;
    for (uint32_t i = 0; scan->inUse && i < scan->sessionCount; i++)
        over += OverBudget(&scan->sessions[i]) ? 1u : 0u;
    sessionsOverBudget.store(over);
    if (!scan->inUse)
        return overloaded;
    PublishUnhandedSessions(scan, overloaded, *count);
    uint32_t total = *count;
    for (uint32_t i = 0; i < scan->processCount; i++)
        if (!scan->processes[i].overloaded && OverBudget(&scan->sessions[scan->processes[i].sessionIndex]))
            total++;
    if (total == 0)
        return overloaded;
    scan->handed = (OverloadedProcess *)OsAllocate(total * sizeof(OverloadedProcess));
    if (!scan->handed) {
        scan->dropped = true;
        return overloaded;
    }
    for (uint32_t i = 0; i < *count; i++) {
        scan->handed[i] = overloaded[i];
        scan->handed[i].session = SessionOfOverloaded(scan, overloaded[i].entry.th32ProcessID);
        scan->handed[i].sessionOnly = false;
    }
    uint32_t handedCount = *count;
    for (uint32_t i = 0; i < scan->processCount; i++) {
        const SessionProcess *process = &scan->processes[i];
        SessionLoad *session = &scan->sessions[process->sessionIndex];
        if (process->overloaded || !OverBudget(session))
            continue;
        OverloadedProcess *handed = &scan->handed[handedCount++];
        *handed = OverloadedProcess{};
        handed->entry = process->entry;
        handed->session = session;
        handed->sessionOnly = true;
    }
    *count = handedCount;
    return scan->handed;
}

void EndSessionScan(SessionScan *scan)
{
    OsFree(scan->handed);
    OsFree(scan->processes);
    OsFree(scan->sessions);
    memset(scan, 0, sizeof *scan);
}
