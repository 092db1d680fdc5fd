/*
 * Usage totals per account beside the per-image ones: Statistics\Accounts
 * holds the keys Count and Time, each with one REG_DWORD per account named
 * "DOMAIN\name" (a value name may hold the backslash a key name may not).
 * The keys are made by the first update that needs them, and only under a
 * Statistics key that exists: an update after a removal makes nothing.
 */
#include "config/config_internal.h"

#define ACCOUNT_NAME_BYTES 132

static bool HaveAccountKeys(void)
{
    OsKey key;
    if (OsRegOpenKeyEx(ACCOUNT_TIME_KEY_PATH, OS_KEY_QUERY_VALUE, &key) == OS_ERROR_SUCCESS) {
        OsRegCloseKey(key);
        return true;
    }
    if (OsRegOpenKeyEx(STATISTICS_KEY_PATH, OS_KEY_QUERY_VALUE, &key) != OS_ERROR_SUCCESS)
        return false;
    OsRegCloseKey(key);
    const char *paths[] = {ACCOUNTS_STATISTICS_KEY_PATH, ACCOUNT_COUNT_KEY_PATH, ACCOUNT_TIME_KEY_PATH};
    for (const char *path : paths) {
        if (OsRegCreateKeyEx(path, OS_KEY_ALL_ACCESS, &key) != OS_ERROR_SUCCESS)
            return false;
        OsRegCloseKey(key);
    }
    return true;
}

void CountAccountThrottle(const char *domainName, const char *userName)
{
    if (!userName[0] || !HaveAccountKeys())
        return;
    char name[ACCOUNT_NAME_BYTES];
    FormatAccountName(domainName, userName, name, sizeof name);
    AddToCountTotal(ACCOUNT_COUNT_KEY_PATH, name, 1);
}

void AddAccountThrottleTime(const char *domainName, const char *userName, uint32_t seconds)
{
    if (!userName[0] || !HaveAccountKeys())
        return;
    char name[ACCOUNT_NAME_BYTES];
    FormatAccountName(domainName, userName, name, sizeof name);
    AddToTimeTotal(ACCOUNT_TIME_KEY_PATH, name, seconds);
}
