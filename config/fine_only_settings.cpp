/*
 * The settings that act only under fine control. Under the classic
 * controller each one that is set gets one warning at the start, naming
 * it, so that a budget an administrator set is not passed over in silence.
 * A setting of fine control's adds its name here.
 */
#include "config/config_internal.h"
#include "service/service.h"

static const char *const FINE_ONLY_VALUES[] = {
    "SessionThresholdPct",
    "HoldWhenBusyPct",
    "MaxPauseMs",
};

static bool ValueIsThere(OsKey key, const char *name)
{
    char data[4];
    uint32_t dataBytes = sizeof data;
    long result = OsRegQueryValueEx(key, name, nullptr, data, &dataBytes);
    return result == OS_ERROR_SUCCESS || result == OS_ERROR_MORE_DATA;
}

static bool KeyHasValues(const char *path)
{
    OsKey key;
    if (OsRegOpenKeyEx(path, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return false;
    char name[8];
    uint32_t nameLength = sizeof name;
    long result = OsRegEnumValueName(key, 0, name, &nameLength);
    OsRegCloseKey(key);
    return result == OS_ERROR_SUCCESS || result == OS_ERROR_MORE_DATA;
}

void ReportFineOnlySettings(OsKey parameters)
{
    if (parameters)
        for (const char *name : FINE_ONLY_VALUES)
            if (ValueIsThere(parameters, name))
                LogCatalogueEvent(EV_FINE_ONLY_SETTING, name);
    if (KeyHasValues(ACCOUNTS_KEY_PATH))
        LogCatalogueEvent(EV_FINE_ONLY_SETTING, "Accounts");
}
