/*
 * A throttle's account and session under Status\Owners, beside its Status
 * value (throttle_status.cpp), which keeps the text it always had. Named
 * by the target's thread id like that value, e.g.
 *   session=2 account=DESK\alice
 * The account comes last: it may hold blanks.
 */
#include "config/config.h"
#include "throttle/throttle_internal.h"

#include <cstdio>

#define OWNER_TEXT_BYTES 192
#define OWNER_NAME_BYTES 16

/* One change of the value; the keys are kept outside the guarded region,
 * so that they are closed after a fault too. */
struct OwnerChange {
    const ThrottleRecord *record;
    OsKey status;
    volatile int statusOpen;
    OsKey owners;
    volatile int ownersOpen;
};

/* The Owners key is made only while the Status key is there: a Status key
 * that is gone (the service being removed) stays gone. */
static void WriteOwnerValue(void *context)
{
    OwnerChange *change = (OwnerChange *)context;
    const ThrottleRecord *record = change->record;
    if (OsRegOpenKeyEx(STATUS_KEY_PATH, OS_KEY_QUERY_VALUE, &change->status) != OS_ERROR_SUCCESS)
        return;
    change->statusOpen = 1;
    if (OsRegCreateVolatileKey(STATUS_OWNERS_KEY_PATH, OS_KEY_SET_VALUE, &change->owners) !=
        OS_ERROR_SUCCESS)
        return;
    change->ownersOpen = 1;
    char session[16] = "-";
    if (record->sessionKnown)
        snprintf(session, sizeof session, "%u", record->sessionId);
    char text[OWNER_TEXT_BYTES];
    int length = record->userName[0]
                     ? snprintf(text, sizeof text, "session=%s account=%s\\%s", session,
                                record->domainName, record->userName)
                     : snprintf(text, sizeof text, "session=%s account=-", session);
    if (length < 0 || length >= (int)sizeof text)
        return;
    char name[OWNER_NAME_BYTES];
    snprintf(name, sizeof name, "%u", record->threadEntry.th32ThreadID);
    OsRegSetValueEx(change->owners, name, OS_REG_SZ, text, (uint32_t)length + 1);
}

static void DeleteOwnerValue(void *context)
{
    OwnerChange *change = (OwnerChange *)context;
    if (OsRegOpenKeyEx(STATUS_OWNERS_KEY_PATH, OS_KEY_SET_VALUE, &change->owners) !=
        OS_ERROR_SUCCESS)
        return;
    change->ownersOpen = 1;
    char name[OWNER_NAME_BYTES];
    snprintf(name, sizeof name, "%u", change->record->threadEntry.th32ThreadID);
    OsRegDeleteValue(change->owners, name);
}

/* Each key is forgotten before its close, so a close that faults is never retried. */
static void CloseOwnerKeys(void *context)
{
    OwnerChange *change = (OwnerChange *)context;
    if (change->ownersOpen) {
        change->ownersOpen = 0;
        OsRegCloseKey(change->owners);
    }
    if (change->statusOpen) {
        change->statusOpen = 0;
        OsRegCloseKey(change->status);
    }
}

static void ChangeOwner(OsRegion region, const ThrottleRecord *record)
{
    OwnerChange change = {record, nullptr, 0, nullptr, 0};
    OsRunGuarded(region, &change);
    /* A second round closes the Status key after a close of Owners that faulted. */
    for (int round = 0; round < 2 && (change.ownersOpen || change.statusOpen); round++)
        OsRunGuarded(CloseOwnerKeys, &change);
}

void ThrottleOwnerBegan(const ThrottleRecord *record) { ChangeOwner(WriteOwnerValue, record); }

void ThrottleOwnerEnded(const ThrottleRecord *record) { ChangeOwner(DeleteOwnerValue, record); }
