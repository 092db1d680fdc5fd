/* Guarded regions without __try/__except.
 *
 * mingw-w64's g++ has no structured exception syntax and catch (...) does not
 * see an access violation, so a region is guarded by hand: the thread pushes
 * a frame holding a context captured just before the region runs, and one
 * process-wide vectored handler, seeing a fault on a thread whose top frame
 * is armed, marks the frame faulted and resumes the thread in that captured
 * context. Execution then returns a second time from RtlCaptureContext, sees
 * the mark and skips the region. The jump runs no destructor and releases no
 * lock, hence the rule that a region holds neither.
 */
#include "platform/platform.h"

#include <windows.h>

struct GuardFrame {
    CONTEXT resume;             /* where the thread goes back to after a fault */
    GuardFrame *previous;       /* the enclosing region's frame, or null */
    /* volatile: the handler reads and writes these behind the compiler's
     * back, and the second return from RtlCaptureContext is invisible to
     * it; at -O2 a plain flag may be kept in a register or its store dropped. */
    volatile LONG armed;
    volatile LONG faulted;
};

/* The thread's innermost frame lives in a Win32 TLS slot rather than a C++
 * thread_local: reading it from the handler then never allocates. */
static DWORD FrameSlot = TLS_OUT_OF_INDEXES;

static bool IsPlatformFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_INVALID_HANDLE:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
        return true;
    default:
        /* Not a stack overflow: resuming would leave the guard page spent.
         * Nor C++ throws (0x20474343) or debug strings (0x40010006), which
         * pass through this handler on their way to their own handling. */
        return false;
    }
}

static LONG CALLBACK GuardHandler(EXCEPTION_POINTERS *exception)
{
    if (!IsPlatformFault(exception->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    DWORD lastError = GetLastError(); /* TlsGetValue clears it */
    GuardFrame *frame = (GuardFrame *)TlsGetValue(FrameSlot);
    SetLastError(lastError);
    if (frame == NULL || !frame->armed) return EXCEPTION_CONTINUE_SEARCH;
    frame->armed = 0;
    frame->faulted = 1;
    *exception->ContextRecord = frame->resume;
    return EXCEPTION_CONTINUE_EXECUTION;
}

static bool InstallGuardHandler(void)
{
    FrameSlot = TlsAlloc();
    return FrameSlot != TLS_OUT_OF_INDEXES &&
           AddVectoredExceptionHandler(1, GuardHandler) != NULL;
}

int OsRunGuarded(OsRegion region, void *context)
{
    static const bool installed = InstallGuardHandler(); /* once, by the first caller */
    if (!installed) {
        /* No handler: run unguarded rather than not at all. */
        region(context);
        return 1;
    }

    GuardFrame frame;
    frame.previous = (GuardFrame *)TlsGetValue(FrameSlot);
    frame.armed = 0;
    frame.faulted = 0;
    TlsSetValue(FrameSlot, &frame);

    RtlCaptureContext(&frame.resume);
    /* Reached once normally and once more after a fault in the region. */
    if (!frame.faulted) {
        frame.armed = 1;
        region(context);
        frame.armed = 0;
    }

    TlsSetValue(FrameSlot, frame.previous);
    return frame.faulted ? 0 : 1;
}
