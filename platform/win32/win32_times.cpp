/* CPU times of processes and threads. */
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

#include <windows.h>

#include <tlhelp32.h>

static uint64_t FileTimeValue(const FILETIME &time)
{
    return ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

int OsGetThreadTimes(OsHandle thread, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                     uint64_t *user)
{
    FILETIME created, exited, kernelTime, userTime;
    if (!GetThreadTimes(thread, &created, &exited, &kernelTime, &userTime)) return 0;
    *creation = FileTimeValue(created);
    *exit = FileTimeValue(exited);
    *kernel = FileTimeValue(kernelTime);
    *user = FileTimeValue(userTime);
    return 1;
}

/* Wine 8 answers GetProcessTimes on another process with the caller's own
 * kernel and user times, which would make every process look like this one.
 * Under Wine a process's CPU time is instead the sum over its live threads;
 * the time of threads that have ended is lost, which the monitor's
 * two-sample difference tolerates. */
static bool SumThreadTimes(DWORD processId, uint64_t *kernel, uint64_t *user)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    uint64_t kernelSum = 0, userSum = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == NULL) continue;
        FILETIME created, exited, kernelTime, userTime;
        if (GetThreadTimes(thread, &created, &exited, &kernelTime, &userTime)) {
            kernelSum += FileTimeValue(kernelTime);
            userSum += FileTimeValue(userTime);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    *kernel = kernelSum;
    *user = userSum;
    return true;
}

int OsGetProcessTimes(OsHandle process, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                      uint64_t *user)
{
    FILETIME created, exited, kernelTime, userTime;
    if (!GetProcessTimes(process, &created, &exited, &kernelTime, &userTime)) return 0;
    uint64_t kernelValue = FileTimeValue(kernelTime);
    uint64_t userValue = FileTimeValue(userTime);
    if (Win32RunningOnWine()) {
        DWORD processId = GetProcessId(process);
        if (processId == 0 || !SumThreadTimes(processId, &kernelValue, &userValue)) return 0;
    }
    *creation = FileTimeValue(created);
    *exit = FileTimeValue(exited);
    *kernel = kernelValue;
    *user = userValue;
    return 1;
}
