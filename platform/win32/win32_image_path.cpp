/*
 * Image paths and the system's folders.
 */
#include "platform/platform.h"

#include <windows.h>

#include <cstring>

bool OsQueryProcessImagePath(uint32_t processId, char *path, uint32_t pathBytes)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        return false;
    char full[MAX_PATH * 2];
    DWORD length = sizeof full;
    BOOL read = QueryFullProcessImageNameA(process, 0, full, &length);
    CloseHandle(process);
    if (!read || length + 1 > pathBytes)
        return false;
    memcpy(path, full, length + 1);
    return true;
}

bool OsGetSystemFolder(OsSystemFolder folder, char *path, uint32_t pathBytes)
{
    char found[MAX_PATH];
    UINT length = 0;
    switch (folder) {
    case OS_FOLDER_WINDOWS: length = GetSystemWindowsDirectoryA(found, sizeof found); break;
    case OS_FOLDER_SYSTEM: length = GetSystemDirectoryA(found, sizeof found); break;
    case OS_FOLDER_SYSTEM_WOW64: length = GetSystemWow64DirectoryA(found, sizeof found); break;
    }
    if (length == 0 || length >= sizeof found)
        return false;
    while (length > 0 && found[length - 1] == '\\')
        length--;
    if (length + 1 > pathBytes)
        return false;
    memcpy(path, found, length);
    path[length] = 0;
    return true;
}
