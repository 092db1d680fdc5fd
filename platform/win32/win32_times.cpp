/* CPU times of processes and threads. */
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>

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
 * the time of threads that have ended is lost, so that the sum drops when
 * one ends: fine control's estimate takes a drop as no load, the classic
 * one as the difference its rule defines. */

static void AddThreadTimes(HANDLE thread, uint64_t *kernel, uint64_t *user)
{
    uint64_t creation, exit, threadKernel, threadUser;
    if (OsGetThreadTimes((OsHandle)thread, &creation, &exit, &threadKernel, &threadUser)) {
        *kernel += threadKernel;
        *user += threadUser;
    }
}

/* ntdll's NtGetNextThread hands out the threads of one process in turn.
 * Finding them in a Tool Help snapshot instead costs a listing of every
 * thread of the system for each process sampled (tens of milliseconds per
 * sample with a hundred processes under Wine 8). */
typedef LONG(NTAPI *NextThreadCall)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                    ULONG attributes, ULONG flags, HANDLE *next);

static NextThreadCall ResolveNextThread(void)
{
    /* Resolved once; two threads racing here only repeat the lookup. */
    static std::atomic<int> resolved{0};
    static std::atomic<NextThreadCall> call{nullptr};
    if (!resolved.load(std::memory_order_acquire)) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        FARPROC address = ntdll ? GetProcAddress(ntdll, "NtGetNextThread") : NULL;
        call.store((NextThreadCall)(void *)address, std::memory_order_relaxed);
        resolved.store(1, std::memory_order_release);
    }
    return call.load(std::memory_order_relaxed);
}

/* False when the call is missing or refuses the process before its first
 * thread; the snapshot then answers. */
static bool SumThreadTimesByHandle(HANDLE process, uint64_t *kernel, uint64_t *user)
{
    NextThreadCall nextThread = ResolveNextThread();
    if (nextThread == NULL) return false;
    uint64_t kernelSum = 0, userSum = 0;
    HANDLE thread = NULL, next;
    while (nextThread(process, thread, THREAD_QUERY_INFORMATION, 0, 0, &next) == 0) {
        if (thread != NULL) CloseHandle(thread);
        thread = next;
        AddThreadTimes(thread, &kernelSum, &userSum);
    }
    if (thread == NULL) return false;
    CloseHandle(thread);
    *kernel = kernelSum;
    *user = userSum;
    return true;
}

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
        AddThreadTimes(thread, &kernelSum, &userSum);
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
        if (!SumThreadTimesByHandle(process, &kernelValue, &userValue) &&
            (processId == 0 || !SumThreadTimes(processId, &kernelValue, &userValue)))
            return 0;
    }
    *creation = FileTimeValue(created);
    *exit = FileTimeValue(exited);
    *kernel = kernelValue;
    *user = userValue;
    return 1;
}

int OsGetSystemTimes(uint64_t *idle100ns, uint64_t *kernel100ns, uint64_t *user100ns)
{
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return 0;
    *idle100ns = FileTimeValue(idle);
    *kernel100ns = FileTimeValue(kernel);
    *user100ns = FileTimeValue(user);
    return 1;
}
