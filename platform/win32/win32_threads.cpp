/* Time, events, waits and threads. */
#include "platform/platform.h"

#include <windows.h>

#include <process.h>
#include <stdlib.h>

uint32_t OsGetTickCount(void) { return GetTickCount(); }

uint64_t OsReadPreciseClock(void)
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    uint64_t ticks = (uint64_t)counter.QuadPart, perSecond = (uint64_t)frequency.QuadPart;
    /* Whole seconds and the remainder apart, so that the product cannot overflow. */
    return ticks / perSecond * 10000000u + ticks % perSecond * 10000000u / perSecond;
}

void OsSleep(uint32_t milliseconds) { Sleep(milliseconds); }

void OsWaitPrecise(uint32_t duration100ns)
{
    uint64_t end = OsReadPreciseClock() + duration100ns;
    while (OsReadPreciseClock() < end)
        YieldProcessor();
}

OsHandle OsCreateEvent(void) { return (OsHandle)CreateEventA(NULL, TRUE, FALSE, NULL); }

int OsSetEvent(OsHandle event) { return SetEvent(event); }

uint32_t OsWaitForMultipleObjects(uint32_t count, const OsHandle *handles, int waitAll,
                                  uint32_t timeoutMs)
{
    return WaitForMultipleObjects(count, (const HANDLE *)handles, waitAll, timeoutMs);
}

int OsCloseHandle(OsHandle handle) { return CloseHandle(handle); }

/* Our thread entries are plain functions; the runtime wants __stdcall with
 * an unsigned result, so each thread starts in this trampoline, which frees
 * the small record that carried the entry and its argument. */
struct ThreadStart {
    OsThreadEntry entry;
    void *argument;
};

static unsigned __stdcall ThreadTrampoline(void *record)
{
    ThreadStart start = *(ThreadStart *)record;
    free(record);
    return start.entry(start.argument);
}

OsHandle OsBeginThread(uint32_t stackBytes, OsThreadEntry entry, void *argument,
                       int createSuspended)
{
    ThreadStart *start = (ThreadStart *)malloc(sizeof *start);
    if (start == NULL) return NULL;
    start->entry = entry;
    start->argument = argument;
    uintptr_t thread = _beginthreadex(NULL, stackBytes, ThreadTrampoline, start,
                                      createSuspended ? CREATE_SUSPENDED : 0, NULL);
    if (thread == 0) {
        free(start);
        return NULL;
    }
    return (OsHandle)thread;
}

void OsEndThread(uint32_t exitCode)
{
    _endthreadex(exitCode);
    __builtin_unreachable();
}

OsHandle OsGetCurrentThread(void) { return (OsHandle)GetCurrentThread(); }

OsHandle OsGetCurrentProcess(void) { return (OsHandle)GetCurrentProcess(); }

int OsSetThreadPriority(OsHandle thread, int priority) { return SetThreadPriority(thread, priority); }

int OsGetThreadPriority(OsHandle thread) { return GetThreadPriority(thread); }

uint32_t OsSuspendThread(OsHandle thread) { return SuspendThread(thread); }

uint32_t OsResumeThread(OsHandle thread) { return ResumeThread(thread); }
