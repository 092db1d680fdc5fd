/*
 * Switches under Parameters that are on or off: ReportOnly, which the
 * settings loader reads under fine control only, and ThrottleEvents, read
 * under the classic controller. An administrator's tool may write one as a
 * REG_DWORD or as a text, and either says 1 for on.
 */
#include "config/config_internal.h"

#include <cstring>

bool ReadReportOnly(OsKey key) { return ReadSwitchSetting(key, "ReportOnly"); }

bool ReadSwitchSetting(OsKey key, const char *name)
{
    char data[SETTING_TEXT_BYTES];
    uint32_t type = 0;
    uint32_t dataBytes = sizeof data;
    if (OsRegQueryValueEx(key, name, &type, data, &dataBytes) != OS_ERROR_SUCCESS)
        return false;
    if (type == OS_REG_DWORD) {
        uint32_t number = 0;
        if (dataBytes != sizeof number)
            return false;
        memcpy(&number, data, sizeof number);
        return number == 1;
    }
    /* As every number setting: fewer than 2 bytes read as absent. */
    return dataBytes >= 2 && ParseSettingNumberWithin(data, dataBytes) == 1;
}
