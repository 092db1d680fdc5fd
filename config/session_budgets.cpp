/*
 * Session budgets under fine control: SessionThresholdPct, read at the
 * service's start, and the Accounts entries, read at every sampling period
 * (once per session per pass), both in hundredths of a percent of the
 * machine by the hundredths rule; and the floor under which a thread is
 * never held for its session.
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>

#define LOWEST_BUDGET_HUNDREDTHS 1u
#define CANDIDATE_FLOOR_HUNDREDTHS 200u
#define THREAD_CAP_PROCESSOR_HUNDREDTHS 9000u
/* Room for "DOMAIN\name" of two 64-character names. */
#define ACCOUNT_NAME_BYTES 132
/* As much of an out-of-range text as its event shows. */
#define SHOWN_TEXT_BYTES 64

/* The text as read, cut at its first NUL and at textBytes, for an event. */
static void ShownText(const char *text, uint32_t textBytes, char *shown)
{
    size_t length = 0;
    while (length < textBytes && length < SHOWN_TEXT_BYTES - 1 && text[length])
        length++;
    memcpy(shown, text, length);
    shown[length] = 0;
}

static bool InRange(uint64_t hundredths)
{
    return hundredths >= LOWEST_BUDGET_HUNDREDTHS && hundredths <= WHOLE_MACHINE_HUNDREDTHS;
}

uint32_t ReadSessionThreshold(OsKey parameters)
{
    char text[SETTING_TEXT_BYTES];
    uint32_t textBytes;
    if (!parameters || !ReadNumberText(parameters, "SessionThresholdPct", text, sizeof text, &textBytes))
        return 0;
    uint64_t budget = ParseSettingHundredthsWithin(text, textBytes);
    if (!InRange(budget)) {
        char shown[SHOWN_TEXT_BYTES];
        ShownText(text, textBytes, shown);
        LogCatalogueEvent(EV_SESSION_THRESHOLD_RANGE, shown);
        return 0;
    }
    return (uint32_t)budget;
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

/* The entry by one of its names: 1 with its budget, 0 when absent. */
static int ReadAccountEntry(OsKey key, const char *name, uint32_t *budget)
{
    char text[APPLICATION_TEXT_BYTES];
    uint32_t textBytes;
    if (!ReadNumberText(key, name, text, sizeof text, &textBytes))
        return 0;
    uint64_t entry = ParseSettingHundredthsWithin(text, textBytes);
    if (!InRange(entry)) {
        char shown[SHOWN_TEXT_BYTES];
        ShownText(text, textBytes, shown);
        LogCatalogueEvent(EV_ACCOUNT_BUDGET_RANGE, name, shown);
        return 0;
    }
    /* The whole machine is no budget at all. */
    *budget = entry == WHOLE_MACHINE_HUNDREDTHS ? 0u : (uint32_t)entry;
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
