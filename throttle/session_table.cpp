/*
 * The process-wide table of the session rule: per session with a budget,
 * the load left free as the last pass measured it, and each of its live
 * fine throttles with the latest load and demand its control period
 * reported. The monitor thread publishes loads and reads sums; throttle
 * threads enter, report and leave. Nothing inside the lock calls the
 * system, so it is never held across a wait.
 */
#include "base/base.h"
#include "throttle/session_rule.h"

#include <mutex>

#define TABLE_SESSIONS 256u
/* As many as the ledger has slots for held threads, and one more. */
#define TABLE_THROTTLES 1024u

struct SessionEntry {
    bool used;
    uint32_t sessionId;
    uint32_t budgetHundredths;
    int64_t freeHundredths;
    /* A held thread found the session's demand under its budget: every
     * thread held for it goes. A detection that holds again clears it. */
    bool calm;
};

struct ThrottleEntry {
    bool used;
    uint32_t threadId;
    uint32_t sessionId;
    bool sessionHeld;
    uint32_t loadHundredths;
    uint32_t demandHundredths;
};

static std::mutex tableLock;
static SessionEntry sessions[TABLE_SESSIONS];
static ThrottleEntry throttles[TABLE_THROTTLES];

static SessionEntry *FindSession(uint32_t sessionId)
{
    for (SessionEntry &entry : sessions)
        if (entry.used && entry.sessionId == sessionId)
            return &entry;
    return nullptr;
}

static bool SessionHasThrottles(uint32_t sessionId)
{
    for (const ThrottleEntry &entry : throttles)
        if (entry.used && entry.sessionId == sessionId)
            return true;
    return false;
}

/* A free entry, or one whose session has no throttle left. */
static SessionEntry *AddSession(uint32_t sessionId)
{
    for (SessionEntry &entry : sessions)
        if (!entry.used || !SessionHasThrottles(entry.sessionId)) {
            entry = {true, sessionId, 0, 0, false};
            return &entry;
        }
    return nullptr;
}

void PublishSessionLoad(uint32_t sessionId, uint32_t budgetHundredths, int64_t freeHundredths,
                        bool addSession)
{
    std::lock_guard<std::mutex> hold(tableLock);
    SessionEntry *entry = FindSession(sessionId);
    if (!entry && addSession)
        entry = AddSession(sessionId);
    if (!entry)
        return;
    if (addSession)
        entry->calm = false;
    entry->budgetHundredths = budgetHundredths;
    entry->freeHundredths = freeHundredths < 0 ? 0 : freeHundredths;
}

uint32_t SessionThrottleLoadHundredths(uint32_t sessionId)
{
    std::lock_guard<std::mutex> hold(tableLock);
    uint32_t load = 0;
    for (const ThrottleEntry &entry : throttles)
        if (entry.used && entry.sessionId == sessionId)
            load += entry.loadHundredths;
    return load;
}

uint32_t SessionHeldCount(uint32_t sessionId)
{
    std::lock_guard<std::mutex> hold(tableLock);
    uint32_t held = 0;
    for (const ThrottleEntry &entry : throttles)
        if (entry.used && entry.sessionId == sessionId && entry.sessionHeld)
            held++;
    return held;
}

bool EnterSessionTable(uint32_t threadId, uint32_t sessionId, bool sessionHeld,
                       uint32_t loadHundredths)
{
    std::lock_guard<std::mutex> hold(tableLock);
    if (!FindSession(sessionId))
        return false;
    for (ThrottleEntry &entry : throttles)
        if (!entry.used) {
            entry = {true, threadId, sessionId, sessionHeld, loadHundredths, loadHundredths};
            return true;
        }
    return false;
}

void LeaveSessionTable(uint32_t threadId, bool calm)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (ThrottleEntry &entry : throttles) {
        if (!entry.used || entry.threadId != threadId)
            continue;
        entry.used = false;
        SessionEntry *session = FindSession(entry.sessionId);
        if (calm && session)
            session->freeHundredths += entry.demandHundredths;
        return;
    }
}

void ReportSessionPeriod(uint32_t threadId, uint32_t loadHundredths, bool demandKnown,
                         uint32_t demandHundredths)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (ThrottleEntry &entry : throttles)
        if (entry.used && entry.threadId == threadId) {
            entry.loadHundredths = loadHundredths;
            if (demandKnown)
                entry.demandHundredths = demandHundredths;
            return;
        }
}

uint32_t SessionTableShareHundredths(uint32_t sessionId, uint32_t *budgetHundredths)
{
    std::lock_guard<std::mutex> hold(tableLock);
    const SessionEntry *session = FindSession(sessionId);
    *budgetHundredths = session ? session->budgetHundredths : 0;
    if (!session || session->budgetHundredths == 0)
        return WHOLE_MACHINE_HUNDREDTHS;
    int64_t taken = session->freeHundredths;
    uint32_t held = 0;
    for (const ThrottleEntry &entry : throttles) {
        if (!entry.used || entry.sessionId != sessionId)
            continue;
        if (entry.sessionHeld)
            held++;
        else
            taken += entry.loadHundredths;
    }
    return SessionShareHundredths(session->budgetHundredths, taken, held);
}

bool SessionDemandUnderBudget(uint32_t sessionId)
{
    std::lock_guard<std::mutex> hold(tableLock);
    SessionEntry *session = FindSession(sessionId);
    if (!session || session->budgetHundredths == 0)
        return true;
    if (session->calm)
        return true;
    int64_t demand = session->freeHundredths;
    for (const ThrottleEntry &entry : throttles)
        if (entry.used && entry.sessionId == sessionId)
            demand += entry.sessionHeld ? entry.demandHundredths : entry.loadHundredths;
    session->calm = demand < (int64_t)session->budgetHundredths;
    return session->calm;
}

bool SessionIsCalm(uint32_t sessionId)
{
    std::lock_guard<std::mutex> hold(tableLock);
    const SessionEntry *session = FindSession(sessionId);
    return !session || session->budgetHundredths == 0 || session->calm;
}

void ResetSessionTable(void)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (SessionEntry &entry : sessions)
        entry = {};
    for (ThrottleEntry &entry : throttles)
        entry = {};
}
