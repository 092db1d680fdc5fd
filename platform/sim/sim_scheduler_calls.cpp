/*
 * The seam's calls that live on the scheduler: the clock, sleeps, threads,
 * events, waits and guarded regions.
 */
#include "platform/sim/sim_scheduler.h"

// Maps the Os calls for time, threads, events and waits onto the virtual clock and SimBlock. Most
// calls ask SimEnter first and return at once, with their failure value if they have one, when it
// says so. Handles are turned into shared objects, and a wait passes the waitable inside each
// object to SimBlock, whose index becomes the wait result. The 32-bit tick count is the 64-bit sum
// cut down: 0x100000100 comes back as 0x100.
uint32_t OsGetTickCount(void)
{
    if (SimEnter(SIM_OP_GET_TICK_COUNT))
        return 0;
    return (uint32_t)(SimTickAtZero() + SimMachineReportedTickMs(SimNowMs()));
}

uint64_t OsGetTickCount64(void)
{
    if (SimEnter(SIM_OP_GET_TICK_COUNT_64))
        return 0;
    return SimTickAtZero() + SimMachineReportedTickMs(SimNowMs());
}

uint64_t OsReadPreciseClock(void)
{
    if (SimEnter(SIM_OP_READ_PRECISE_CLOCK))
        return 0;
    return SimMachineReportedClock100ns(SimNow100ns());
}

void OsSleep(uint32_t milliseconds)
{
    if (SimEnter(SIM_OP_SLEEP))
        return;
    SimBlock(nullptr, 0, milliseconds, "Sleep");
}

void OsWaitPrecise(uint32_t duration100ns)
{
    if (SimEnter(SIM_OP_WAIT_PRECISE))
        return;
    if (duration100ns > 0)
        SimBlockFor100ns(duration100ns, "WaitPrecise");
}

struct ThreadStart {
    OsThreadEntry entry;
    void *argument;
};

static void RunThreadEntry(void *start)
{
    ThreadStart *begin = (ThreadStart *)start;
    begin->entry(begin->argument);
}

OsHandle OsBeginThread(uint32_t stackBytes, OsThreadEntry entry, void *argument,
                       int createSuspended)
{
    if (SimEnter(SIM_OP_BEGIN_THREAD))
        return nullptr;
    auto start = std::make_shared<ThreadStart>(ThreadStart{entry, argument});
    // The new thread cannot run until this one blocks, so the fields set below are in place before
    // its entry starts. For the same reason threads.back() is still this thread's record.
    SimThread *thread =
        SimCreateThread(nullptr, RunThreadEntry, start.get(), createSuspended != 0, true);
    thread->stackBytes = stackBytes;
    // The new thread reads start through a plain pointer, so its record has to keep the block
    // alive after this call returns.
    thread->ownedArgument = start;
    thread->role = SimRoleOfEntry(entry, argument, &thread->roleTarget);
    std::shared_ptr<SimThread> object;
    {
        std::unique_lock<std::mutex> hold(schedulerLock);
        object = threads.back();
    }
    return SimHandleNew(SIM_HANDLE_OWN_THREAD, object);
}

OsHandle OsGetCurrentThread(void) { return SIM_CURRENT_THREAD; }
OsHandle OsGetCurrentProcess(void) { return SIM_CURRENT_PROCESS; }

struct SimEvent : SimWaitable {};

OsHandle OsCreateEvent(void)
{
    if (SimEnter(SIM_OP_CREATE_EVENT))
        return nullptr;
    return SimHandleNew(SIM_HANDLE_EVENT, std::make_shared<SimEvent>());
}

int OsSetEvent(OsHandle event)
{
    if (SimEnter(SIM_OP_SET_EVENT))
        return 0;
    std::shared_ptr<void> object = SimHandleObject(event, SIM_HANDLE_EVENT);
    if (!object) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    // The cast from void relies on SimWaitable being the first and only base of SimEvent.
    SimSignal((SimWaitable *)object.get());
    SimCrashReleaseEventSet(object.get());
    return 1;
}

// The result points into the object that keep owns, so keep must outlive its use. A thread is
// waited for through its endSignal.
static SimWaitable *WaitableOf(OsHandle handle, std::shared_ptr<void> &keep)
{
    switch (SimHandleKindOf(handle)) {
    case SIM_HANDLE_EVENT:
    case SIM_HANDLE_STARTED_PROCESS:
        keep = SimHandleObject(handle, SimHandleKindOf(handle));
        return (SimWaitable *)keep.get();
    case SIM_HANDLE_OWN_THREAD:
        keep = SimHandleObject(handle, SIM_HANDLE_OWN_THREAD);
        return &((SimThread *)keep.get())->endSignal;
    default:
        return nullptr;
    }
}

uint32_t OsWaitForMultipleObjects(uint32_t count, const OsHandle *handles, int waitAll,
                                  uint32_t timeoutMs)
{
    if (SimEnter(SIM_OP_WAIT))
        return OS_WAIT_FAILED;
    // Waiting for all is accepted only for one handle, where "all" and "any" mean the same.
    if (count == 0 || count > 64 || (waitAll && count > 1)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return OS_WAIT_FAILED;
    }
    // These references keep the objects alive if another thread closes a handle during the wait.
    std::vector<std::shared_ptr<void>> keep(count);
    std::vector<SimWaitable *> waitables(count);
    for (uint32_t i = 0; i < count; i++) {
        waitables[i] = WaitableOf(handles[i], keep[i]);
        if (!waitables[i]) {
            OsSetLastError(OS_ERROR_INVALID_HANDLE);
            return OS_WAIT_FAILED;
        }
    }
    int index = SimBlock(waitables.data(), count, timeoutMs, "WaitForMultipleObjects");
    return index < 0 ? OS_WAIT_TIMEOUT : OS_WAIT_OBJECT_0 + (uint32_t)index;
}

int OsRunGuarded(OsRegion region, void *context)
{
    // Only SimFault stops here; SimThreadEnd and SimProcessExit pass through, so a thread can
    // still be ended inside a region.
    try {
        region(context);
        return 1;
    } catch (SimFault &) {
        return 0;
    }
}
