/* The calls behind crash-safe release: a shared file mapping, our own
 * executable started in another role, waits on a process, recovery actions. */
#include "platform/platform.h"

#include <windows.h>

#include <stdio.h>

uint32_t OsGetCurrentProcessId(void) { return GetCurrentProcessId(); }

void *OsMapSharedFile(const char *path, uint32_t bytes, OsHandle *mapping)
{
    /* No security attributes: neither handle is inheritable. */
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    /* A mapping larger than the file grows the file, zero-filled. */
    HANDLE section = CreateFileMappingA(file, NULL, PAGE_READWRITE, 0, bytes, NULL);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (section == NULL) {
        SetLastError(error);
        return NULL;
    }
    void *view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    if (view == NULL) {
        error = GetLastError();
        CloseHandle(section);
        SetLastError(error);
        return NULL;
    }
    *mapping = (OsHandle)section;
    return view;
}

int OsUnmapSharedFile(void *view, OsHandle mapping)
{
    int unmapped = UnmapViewOfFile(view) != 0;
    int closed = CloseHandle(mapping) != 0;
    return unmapped && closed;
}

int OsStartOwnExecutable(const char *arguments, OsHandle *process, uint32_t *processId)
{
    char modulePath[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, modulePath, sizeof modulePath);
    if (length == 0 || length >= sizeof modulePath) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char commandLine[MAX_PATH + 256];
    int written = snprintf(commandLine, sizeof commandLine, "\"%s\" %s", modulePath, arguments);
    if (written < 0 || (size_t)written >= sizeof commandLine) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    if (!CreateProcessA(modulePath, commandLine, NULL, NULL, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS, NULL, NULL, &startup, &created))
        return 0;
    CloseHandle(created.hThread);
    *process = (OsHandle)created.hProcess;
    *processId = created.dwProcessId;
    return 1;
}

OsHandle OsOpenProcessToWait(uint32_t processId)
{
    return (OsHandle)OpenProcess(SYNCHRONIZE, FALSE, processId);
}

int OsProcessHasEnded(OsHandle process)
{
    switch (WaitForSingleObject(process, 0)) {
    case WAIT_OBJECT_0:
        return 1;
    case WAIT_TIMEOUT:
        return 0;
    default:
        return -1;
    }
}

int OsSetServiceRestartOnFailure(OsScHandle service, uint32_t restartCount,
                                 uint32_t restartDelayMs, uint32_t resetSeconds)
{
    SC_ACTION actions[8];
    if (restartCount == 0 || restartCount > sizeof actions / sizeof actions[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (uint32_t i = 0; i < restartCount; i++) {
        actions[i].Type = SC_ACTION_RESTART;
        actions[i].Delay = restartDelayMs;
    }
    SERVICE_FAILURE_ACTIONSA failure = {};
    failure.dwResetPeriod = resetSeconds;
    failure.lpRebootMsg = NULL;
    failure.lpCommand = NULL;
    failure.cActions = restartCount;
    failure.lpsaActions = actions;
    return ChangeServiceConfig2A((SC_HANDLE)service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != 0;
}
