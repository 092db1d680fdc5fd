/*
 * Session budgets under fine control: SessionThresholdPct, read at the
 * service's start, and the Accounts entries, read at every sampling period
 * (once per session per pass), both in hundredths of a percent of the
 * machine by the hundredths rule; and the floor under which a thread is
 * never held for its session.
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "config/typed_setting.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>

#define LOWEST_BUDGET_HUNDREDTHS 1u
#define CANDIDATE_FLOOR_HUNDREDTHS 200u
#define THREAD_CAP_PROCESSOR_HUNDREDTHS 9000u
/* Room for "DOMAIN\name" of two 64-character names. */
#define ACCOUNT_NAME_BYTES 132

/* Both read by the number rule of typed_setting.h: hundredths from 0.01
 * to 100, as a whole text, a REG_DWORD or a REG_QWORD of whole percent. */
static const NumberRule BUDGET_RULE = {2, LOWEST_BUDGET_HUNDREDTHS, WHOLE_MACHINE_HUNDREDTHS,
                                       true, 0, nullptr};

uint32_t ReadSessionThreshold(OsKey parameters)
{
    TypedReading reading = ReadNumberValue(parameters, "SessionThresholdPct", &BUDGET_RULE);
    if (reading.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_SESSION_THRESHOLD_RANGE, reading.shown, reading.why);
    return reading.result == TYPED_READ ? (uint32_t)reading.value : 0u;
}

bool SessionBudgetsInUse(void)
{
    if (ServiceSettings.SessionThresholdHundredths)
        return true;
    OsKey key;
    if (OsRegOpenKeyEx(ACCOUNTS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return false;
    char name[ACCOUNT_NAME_BYTES];
    uint32_t nameLength = sizeof name;
    long result = OsRegEnumValueName(key, 0, name, &nameLength);
    OsRegCloseKey(key);
    return result == OS_ERROR_SUCCESS || result == OS_ERROR_MORE_DATA;
}

void FormatAccountName(const char *domainName, const char *userName, char *text, size_t textBytes)
{
    if (domainName[0])
        snprintf(text, textBytes, "%s\\%s", domainName, userName);
    else
        snprintf(text, textBytes, "%s", userName);
}

/* The entry by one of its names: 1 with its budget, 0 when absent or not
 * taken. Read at every pass: its warning is written once per entry and value. */
static int ReadAccountEntry(OsKey key, const char *name, uint32_t *budget)
{
    TypedReading reading = ReadNumberValue(key, name, &BUDGET_RULE);
    if (reading.result == TYPED_UNREAD)
        WarnOnce(EV_ACCOUNT_BUDGET_RANGE, name, reading.shown, name, reading.shown, reading.why);
    if (reading.result != TYPED_READ)
        return 0;
    /* The whole machine is no budget at all. */
    *budget = reading.value == WHOLE_MACHINE_HUNDREDTHS ? 0u : (uint32_t)reading.value;
    return 1;
}

uint32_t AccountSessionBudget(const char *domainName, const char *userName)
{
    uint32_t budget = ServiceSettings.SessionThresholdHundredths;
    if (budget == WHOLE_MACHINE_HUNDREDTHS)
        budget = 0;
    if (!userName[0])
        return budget;
    OsKey key;
    if (OsRegOpenKeyEx(ACCOUNTS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return budget;
    /* Value names compare without regard to letter case. */
    char name[ACCOUNT_NAME_BYTES];
    FormatAccountName(domainName, userName, name, sizeof name);
    if (!(domainName[0] && ReadAccountEntry(key, name, &budget)))
        ReadAccountEntry(key, userName, &budget);
    OsRegCloseKey(key);
    return budget;
}

uint32_t SessionCandidateFloorHundredths(void)
{
    uint32_t processors = ServiceSettings.ProcessorCount ? ServiceSettings.ProcessorCount : 1u;
    uint32_t cap = THREAD_CAP_PROCESSOR_HUNDREDTHS / processors;
    return CANDIDATE_FLOOR_HUNDREDTHS < cap ? CANDIDATE_FLOOR_HUNDREDTHS : cap;
}
