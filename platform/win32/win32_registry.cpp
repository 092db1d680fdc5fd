/* The registry, always under HKEY_LOCAL_MACHINE. */
#include "platform/platform.h"

#include <windows.h>

#include <string.h>

long OsRegOpenKeyEx(const char *path, uint32_t access, OsKey *key)
{
    HKEY opened;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &opened);
    if (result == ERROR_SUCCESS) *key = (OsKey)opened;
    return result;
}

long OsRegCreateKeyEx(const char *path, uint32_t access, OsKey *key)
{
    HKEY created;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, access, NULL, &created,
                                  NULL);
    if (result == ERROR_SUCCESS) *key = (OsKey)created;
    return result;
}

long OsRegQueryValueEx(OsKey key, const char *name, uint32_t *type, void *data, uint32_t *size)
{
    /* Windows leaves the buffer's contents undefined when the data does not
     * fit; the seam promises it untouched, so the data lands in a bounce
     * buffer first (the service asks for at most 1024 bytes). */
    char bounce[1024];
    bool bounced = data != NULL && *size <= sizeof bounce;
    DWORD valueType = 0;
    DWORD bytes = *size;
    LONG result = RegQueryValueExA((HKEY)key, name, NULL, &valueType,
                                   (BYTE *)(bounced ? bounce : data), &bytes);
    if (result == ERROR_SUCCESS && bounced) memcpy(data, bounce, bytes);
    /* The size out is meaningful on success and, as the needed size, on ERROR_MORE_DATA. */
    if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) *size = bytes;
    if (result == ERROR_SUCCESS && type != NULL) *type = valueType;
    return result;
}

long OsRegSetValueEx(OsKey key, const char *name, uint32_t type, const void *data, uint32_t size)
{
    return RegSetValueExA((HKEY)key, name, 0, type, (const BYTE *)data, size);
}

long OsRegEnumValueName(OsKey key, uint32_t index, char *name, uint32_t *nameLength)
{
    DWORD length = *nameLength;
    LONG result = RegEnumValueA((HKEY)key, index, name, &length, NULL, NULL, NULL, NULL);
    if (result == ERROR_SUCCESS) *nameLength = length;
    return result;
}

long OsRegCloseKey(OsKey key) { return RegCloseKey((HKEY)key); }
