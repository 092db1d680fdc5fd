/*
 * The Terminal Services session a throttle's target runs in, looked up
 * beside its owner, and the two as the Status value and the events show
 * them, so that they say whose thread it is.
 */
#include "service/service.h"
#include "throttle/throttle.h"

#include <cstdio>

static void ReadSession(void *context)
{
    ThrottleRecord *record = (ThrottleRecord *)context;
    uint32_t sessionId = 0;
    if (!OsProcessIdToSessionId(record->processEntry.th32ProcessID, &sessionId))
        return;
    record->sessionId = sessionId;
    record->sessionKnown = true;
}

void LookupProcessSession(ThrottleRecord *record)
{
    record->sessionId = 0;
    record->sessionKnown = false;
    RunGuarded(ReadSession, record, EV_OWNER_EXCEPTION);
}

void FormatThrottleAccount(const ThrottleRecord *record, char *text, size_t size)
{
    if (record->userName[0])
        snprintf(text, size, "%s\\%s", record->domainName, record->userName);
    else
        snprintf(text, size, "-");
}

void FormatThrottleSession(const ThrottleRecord *record, char *text, size_t size)
{
    if (record->sessionKnown)
        snprintf(text, size, "%u", record->sessionId);
    else
        snprintf(text, size, "-");
}
