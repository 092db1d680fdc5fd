/* Starting processes. */
#include "platform/platform.h"

#include <windows.h>

int OsCreateProcess(const char *applicationName, char *commandLine, int inheritHandles,
                    uint32_t creationFlags, const char *currentDirectory,
                    const OsStartupInfo *startup, OsProcessInformation *info)
{
    STARTUPINFOA startupInfo = {};
    startupInfo.cb = sizeof startupInfo;
    if (startup != NULL) {
        startupInfo.dwFlags = startup->dwFlags;
        startupInfo.wShowWindow = startup->wShowWindow;
    }
    PROCESS_INFORMATION created;
    if (!CreateProcessA(applicationName, commandLine, NULL, NULL, inheritHandles, creationFlags,
                        NULL, currentDirectory, &startupInfo, &created))
        return 0;
    info->hProcess = (OsHandle)created.hProcess;
    info->hThread = (OsHandle)created.hThread;
    info->dwProcessId = created.dwProcessId;
    info->dwThreadId = created.dwThreadId;
    return 1;
}
