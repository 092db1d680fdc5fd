/* Shows that OsRunGuarded survives real structured exceptions: a null write,
 * an invalid-handle fault, faults in nested regions and on a second thread,
 * and that the thread goes on working afterwards. Built at several
 * optimisation levels; exits 0 when every check holds. */
#include "platform/platform.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

static int Failures;

static void Check(bool condition, const char *what)
{
    printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) Failures++;
}

/* Opaque to the optimiser, so the null write stays a real store rather
 * than a trap instruction the compiler puts in its place. */
static int *volatile NullTarget = NULL;

/* The code of the latest exception, seen by a handler that runs before the guard's. */
static volatile DWORD LastExceptionCode;

static LONG CALLBACK RecordCode(EXCEPTION_POINTERS *exception)
{
    LastExceptionCode = exception->ExceptionRecord->ExceptionCode;
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Progress {
    volatile int before;
    volatile int after;
    volatile int innerResult;
};

static void WriteNull(void *context)
{
    Progress *progress = (Progress *)context;
    progress->before = 1;
    *NullTarget = 42;
    progress->after = 1;
}

static void RaiseInvalidHandle(void *context)
{
    Progress *progress = (Progress *)context;
    progress->before = 1;
    RaiseException(EXCEPTION_INVALID_HANDLE, 0, 0, NULL);
    progress->after = 1;
}

static void RunToEnd(void *context)
{
    Progress *progress = (Progress *)context;
    progress->before = 1;
    progress->after = 1;
}

/* An outer region whose inner region faults; the outer one must go on. */
static void OuterAroundFault(void *context)
{
    Progress *progress = (Progress *)context;
    progress->before = 1;
    Progress inner = {};
    progress->innerResult = OsRunGuarded(WriteNull, &inner);
    progress->after = 1;
}

/* An outer region that faults after its inner region completed. */
static void OuterFaultAfterInner(void *context)
{
    Progress *progress = (Progress *)context;
    progress->before = 1;
    Progress inner = {};
    progress->innerResult = OsRunGuarded(RunToEnd, &inner);
    *NullTarget = 7;
    progress->after = 1;
}

static void DeepFault(void *context)
{
    int *depth = (int *)context;
    if (--*depth > 0) {
        int result = OsRunGuarded(DeepFault, context);
        /* every level but the innermost sees its inner region fail, then faults itself */
        if (result != 0) return;
    }
    *NullTarget = 1;
}

static uint32_t FaultOnOtherThread(void *context)
{
    Progress progress = {};
    int result = OsRunGuarded(WriteNull, &progress);
    *(volatile int *)context = (result == 0 && progress.before && !progress.after) ? 1 : -1;
    return 0;
}

static int Thrower(int value)
{
    if (value > 0) throw value;
    return value;
}

/* Child mode: a fault outside any region must not be caught, even while
 * another thread of the process sits inside an armed region. */
static LONG WINAPI ExitOnUnhandled(EXCEPTION_POINTERS *exception)
{
    ExitProcess(exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? 85 : 86);
}

static HANDLE HoldEvent;

static void WaitInRegion(void *)
{
    WaitForSingleObject(HoldEvent, INFINITE);
}

static uint32_t StrayFault(void *)
{
    Sleep(100); /* let the main thread arm its region first */
    *NullTarget = 3;
    return 0;
}

static int RunStrayFaultChild(void)
{
    SetUnhandledExceptionFilter(ExitOnUnhandled);
    HoldEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    OsHandle thread = OsBeginThread(0, StrayFault, NULL, 0);
    OsRunGuarded(WaitInRegion, NULL);
    WaitForSingleObject(thread, INFINITE);
    return 0; /* the stray fault was swallowed: wrong */
}

static DWORD RunSelf(const char *argument)
{
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, sizeof path);
    char commandLine[MAX_PATH + 32];
    snprintf(commandLine, sizeof commandLine, "\"%s\" %s", path, argument);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
        return 0xFFFFFFFF;
    WaitForSingleObject(child.hProcess, 30000);
    DWORD exitCode = 0xFFFFFFFF;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return exitCode;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--stray-fault") == 0) return RunStrayFaultChild();
    setvbuf(stdout, NULL, _IONBF, 0);

    {
        Progress progress = {};
        Check(OsRunGuarded(RunToEnd, &progress) == 1 && progress.after,
              "a region without a fault runs to its end and returns 1");
    }
    /* The guard's handler exists now; this one goes in front of it. */
    AddVectoredExceptionHandler(1, RecordCode);

    {
        Progress progress = {};
        LastExceptionCode = 0;
        int result = OsRunGuarded(WriteNull, &progress);
        Check(result == 0 && progress.before && !progress.after,
              "a null write returns 0 and skips the rest of the region");
        Check(LastExceptionCode == EXCEPTION_ACCESS_VIOLATION, "the null write was an access violation");
    }
    {
        Progress progress = {};
        LastExceptionCode = 0;
        int result = OsRunGuarded(RaiseInvalidHandle, &progress);
        Check(result == 0 && progress.before && !progress.after,
              "an invalid-handle fault returns 0 and skips the rest of the region");
        Check(LastExceptionCode == EXCEPTION_INVALID_HANDLE, "the fault was EXCEPTION_INVALID_HANDLE");
    }
    {
        Progress progress = {};
        int result = OsRunGuarded(OuterAroundFault, &progress);
        Check(result == 1 && progress.innerResult == 0 && progress.after,
              "a fault in an inner region ends only the inner region");
    }
    {
        Progress progress = {};
        int result = OsRunGuarded(OuterFaultAfterInner, &progress);
        Check(result == 0 && progress.innerResult == 1 && !progress.after,
              "a fault after a completed inner region ends the outer region");
    }
    {
        int depth = 5;
        Check(OsRunGuarded(DeepFault, &depth) == 0 && depth == 0,
              "five nested regions, each faulting, unwind one level at a time");
    }
    {
        volatile int outcome = 0;
        OsHandle thread = OsBeginThread(8192, FaultOnOtherThread, (void *)&outcome, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        Check(outcome == 1, "a fault in a region on a second thread is caught on that thread");
    }

    /* The thread is still sound: exceptions, debug strings, the heap. */
    {
        int caught = 0;
        try {
            Thrower(5);
        } catch (int value) {
            caught = value;
        }
        Check(caught == 5, "a C++ throw after the faults is caught by its catch");
        OutputDebugStringA("guard_probe: debug string after the faults\n");
        char *block = (char *)OsAllocate(1 << 20);
        if (block != NULL) memset(block, 0x5A, 1 << 20);
        Check(block != NULL && block[(1 << 20) - 1] == 0x5A, "the heap works after the faults");
        OsFree(block);
        Progress progress = {};
        Check(OsRunGuarded(RunToEnd, &progress) == 1 && progress.after,
              "a later region runs to its end");
        Progress again = {};
        Check(OsRunGuarded(WriteNull, &again) == 0, "a later fault is caught again");
    }

    DWORD strayExit = RunSelf("--stray-fault");
    Check(strayExit == 85, "a fault outside every region is left unhandled");

    printf("%s\n", Failures == 0 ? "guard_probe: all checks passed" : "guard_probe: FAILED");
    return Failures == 0 ? 0 : 1;
}
