/* The administrators' view: volatile keys, deleting values and key trees,
 * and the local wall clock. */
#include "platform/platform.h"

#include <windows.h>

#include <stdio.h>

long OsRegCreateVolatileKey(const char *path, uint32_t access, OsKey *key)
{
    HKEY created;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_VOLATILE, access,
                                  NULL, &created, NULL);
    if (result == ERROR_SUCCESS) *key = (OsKey)created;
    return result;
}

long OsRegDeleteValue(OsKey key, const char *name) { return RegDeleteValueA((HKEY)key, name); }

/* Registry paths are at most 255 characters a name and a few names deep here. */
#define TREE_PATH_BYTES 1024

long OsRegDeleteKeyTree(const char *path)
{
    HKEY key;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ENUMERATE_SUB_KEYS, &key);
    if (result != ERROR_SUCCESS) return result;
    /* Always the first subkey: each one deleted moves the next into its place. */
    for (;;) {
        char name[256];
        DWORD nameLength = sizeof name;
        result = RegEnumKeyExA(key, 0, name, &nameLength, NULL, NULL, NULL, NULL);
        if (result != ERROR_SUCCESS) break;
        char subkeyPath[TREE_PATH_BYTES];
        int length = snprintf(subkeyPath, sizeof subkeyPath, "%s\\%s", path, name);
        if (length < 0 || length >= (int)sizeof subkeyPath) {
            result = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        result = OsRegDeleteKeyTree(subkeyPath);
        if (result != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (result != ERROR_NO_MORE_ITEMS) return result;
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
}

void OsGetLocalTime(OsLocalTime *time)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    time->wYear = now.wYear;
    time->wMonth = now.wMonth;
    time->wDayOfWeek = now.wDayOfWeek;
    time->wDay = now.wDay;
    time->wHour = now.wHour;
    time->wMinute = now.wMinute;
    time->wSecond = now.wSecond;
    time->wMilliseconds = now.wMilliseconds;
}
