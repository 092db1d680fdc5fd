/*
 * The event source's registration under the Application log. The
 * executable carries a message table with one "%1" message per event id
 * (generated from the catalogue at build time), so that each entry reads
 * as exactly the text the service wrote.
 */
#include "service/service.h"

#include <cstring>

#define EVENT_TYPES_SUPPORTED (OS_EVENT_ERROR | OS_EVENT_WARNING | OS_EVENT_INFORMATION)

void RegisterEventSourceKey(const char *modulePath)
{
    OsKey key;
    if (OsRegCreateKeyEx(EVENT_SOURCE_KEY_PATH, OS_KEY_ALL_ACCESS, &key) != OS_ERROR_SUCCESS)
        return;
    /* With its NUL, as the event log reads an expandable string. */
    OsRegSetValueEx(key, "EventMessageFile", OS_REG_EXPAND_SZ, modulePath,
                    (uint32_t)strlen(modulePath) + 1);
    uint32_t types = EVENT_TYPES_SUPPORTED;
    uint8_t typesBytes[4] = {(uint8_t)types, (uint8_t)(types >> 8), (uint8_t)(types >> 16),
                             (uint8_t)(types >> 24)};
    OsRegSetValueEx(key, "TypesSupported", OS_REG_DWORD, typesBytes, sizeof typesBytes);
    OsRegCloseKey(key);
}

void DeleteEventSourceKey(void) { OsRegDeleteKeyTree(EVENT_SOURCE_KEY_PATH); }
