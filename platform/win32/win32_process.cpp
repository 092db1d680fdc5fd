/* Starting processes. */
#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <windows.h>

// Not recursive: a thread that already holds it and calls OsCreateProcess would deadlock.
static SRWLOCK processStartLock = SRWLOCK_INIT;
void Win32LockProcessStarts(void) { AcquireSRWLockExclusive(&processStartLock); }
void Win32UnlockProcessStarts(void) { ReleaseSRWLockExclusive(&processStartLock); }

int OsCreateProcess(const char *applicationName, char *commandLine, int inheritHandles,
                    uint32_t creationFlags, const char *currentDirectory,
                    const OsStartupInfo *startup, OsProcessInformation *info)
{
    STARTUPINFOA startupInfo = {};
    startupInfo.cb = sizeof startupInfo;
    // Only these two fields are carried over; the rest of the record stays zero.
    if (startup != NULL) {
        startupInfo.dwFlags = startup->dwFlags;
        startupInfo.wShowWindow = startup->wShowWindow;
    }
    PROCESS_INFORMATION created;
    // Taken whatever inheritHandles says, so this start cannot pick up the inheritable copies
    // OsStartOwnExecutable makes under the same lock.
    Win32LockProcessStarts();
    BOOL started = CreateProcessA(applicationName, commandLine, NULL, NULL, inheritHandles,
                                  creationFlags, NULL, currentDirectory, &startupInfo, &created);
    // Saved before the unlock, so that the caller sees CreateProcessA's error.
    DWORD error = GetLastError();
    Win32UnlockProcessStarts();
    if (!started) {
        SetLastError(error);
        return 0;
    }
    // Both handles now belong to the caller to close; on failure info is left untouched.
    info->hProcess = (OsHandle)created.hProcess;
    info->hThread = (OsHandle)created.hThread;
    info->dwProcessId = created.dwProcessId;
    info->dwThreadId = created.dwThreadId;
    return 1;
}
