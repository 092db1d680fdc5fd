/*
 * Opening processes and threads of the simulated machine, and what a handle
 * to them allows: CPU times, suspension, priorities. Also kernel32 as a
 * loadable library, because the service looks OpenThread up at run time.
 *
 * A handle holds its record, so it stays usable after the process or thread
 * ended, as on Windows: times can still be read, a suspend fails.
 */
#include "platform/sim/sim_machine.h"

#include <algorithm>

#include <cctype>

/* ---- Targets of calls, for faults aimed at them --------------------------------- */

SimCallTarget SimTargetOfThreadId(uint32_t threadId, uint32_t access)
{
    // The thread id and access are recorded even when no live thread has that id; only the process
    // id then keeps its default. A fault aimed at a thread id therefore does not depend on the
    // thread existing.
    SimCallTarget target;
    target.threadId = threadId;
    target.access = access;
    if (auto thread = SimMachineLiveThread(threadId))
        target.processId = thread->processId;
    return target;
}

// Reads the ids from the record the handle holds, not from the live threads, so they are still
// filled in after the thread ended. A handle of another kind, such as one of the service's own
// threads, gives a target with nothing set.
SimCallTarget SimTargetOfThreadHandle(void *thread)
{
    SimCallTarget target;
    if (auto object = SimHandleObject(thread, SIM_HANDLE_THREAD)) {
        SimThreadAccess *opened = (SimThreadAccess *)object.get();
        target.threadId = opened->thread->threadId;
        target.processId = opened->thread->processId;
        target.access = opened->access;
    }
    return target;
}

SimCallTarget SimTargetOfProcessHandle(void *process)
{
    SimCallTarget target;
    // The pseudo handle has no opened object behind it, so it is tested first and its target
    // carries no access bits.
    if (process == SIM_CURRENT_PROCESS)
        target.processId = SimOwnProcessId();
    else if (auto object = SimHandleObject(process, SIM_HANDLE_PROCESS)) {
        SimProcessAccess *opened = (SimProcessAccess *)object.get();
        target.processId = opened->process->processId;
        target.access = opened->access;
    }
    return target;
}

/* ---- Opening ------------------------------------------------------------------ */

OsHandle OsOpenProcess(uint32_t access, int inherit, uint32_t processId)
{
    SimCallTarget called;
    called.processId = processId;
    called.access = access;
    // Runs before the id is looked up, so an injected fault takes precedence over the errors
    // below, even for an id that names nothing.
    if (SimEnterOn(SIM_OP_OPEN_PROCESS, called))
        return nullptr;
    // Existence is checked before refusal: a refused id that is no longer live reports an invalid
    // parameter, not denied access.
    auto process = SimMachineLiveProcess(processId);
    if (!process) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SimMachineProcessRefused(processId)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The requested access is stored as given. It takes effect later, when SimMachineProcessOf
    // compares it with the bits a call needs.
    return SimHandleNew(SIM_HANDLE_PROCESS,
                        std::make_shared<SimProcessAccess>(SimProcessAccess{process, access}));
}

/* kernel32's OpenThread as GetProcAddress hands it out. Only threads of
 * other applications can be opened; the service never opens its own. */
static OsHandle SimOpenThread(uint32_t access, int inherit, uint32_t threadId)
{
    if (SimEnterOn(SIM_OP_OPEN_THREAD, SimTargetOfThreadId(threadId, access)))
        return nullptr;
    auto thread = SimMachineLiveThread(threadId);
    if (!thread) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SimMachineThreadRefused(threadId)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return SimHandleNew(SIM_HANDLE_THREAD,
                        std::make_shared<SimThreadAccess>(SimThreadAccess{thread, access}));
}

std::shared_ptr<SimMachineProcess> SimMachineProcessOf(OsHandle process, uint32_t accessBits)
{
    // The pseudo handle passes whatever accessBits asks for, since no access was ever requested
    // for it.
    if (process == SIM_CURRENT_PROCESS)
        return SimMachineOwnProcess();
    auto object = SimHandleObject(process, SIM_HANDLE_PROCESS);
    if (!object) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    SimProcessAccess *opened = (SimProcessAccess *)object.get();
    // One shared bit is enough. Callers pass alternatives joined with |, so a handle opened with
    // only 0x1000 (limited query) passes a check for full or limited query, while one with neither
    // bit is denied.
    if (!(opened->access & accessBits)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Returns a shared pointer, so the record outlives the handle if that is closed while the
    // caller still uses it.
    return opened->process;
}

/* A thread handle names either a record of another application's thread or
 * one of the service's own simulated threads; exactly one is set. */
struct ThreadTarget {
    // Both pointers are borrowed. They stay valid through the object behind the handle, so a
    // ThreadTarget must not be kept beyond the call that filled it.
    SimMachineThread *record = nullptr;
    SimThread *own = nullptr;
};

// Fills target and returns true, or sets the last error and returns false with target untouched.
// The access bits are checked only for other applications' threads; the service's own threads pass
// without a check.
static bool ThreadOf(OsHandle thread, uint32_t accessBits, ThreadTarget *target)
{
    if (thread == SIM_CURRENT_THREAD) {
        target->own = SimCurrentThread();
        return true;
    }
    switch (SimHandleKindOf(thread)) {
    case SIM_HANDLE_OWN_THREAD:
        /* The handle table keeps the object alive for the rest of the call. */
        target->own = (SimThread *)SimHandleObject(thread, SIM_HANDLE_OWN_THREAD).get();
        return true;
    case SIM_HANDLE_THREAD: {
        // The shared pointer returned here is a temporary that is gone after this statement. From
        // then on, opened and the record pointer taken from it rely on the handle table's
        // reference.
        SimThreadAccess *opened =
            (SimThreadAccess *)SimHandleObject(thread, SIM_HANDLE_THREAD).get();
        if (!(opened->access & accessBits)) {
            OsSetLastError(OS_ERROR_ACCESS_DENIED);
            return false;
        }
        target->record = opened->thread.get();
        return true;
    }
    default:
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return false;
    }
}

/* ---- CPU times ------------------------------------------------------------------ */

/* Part of the time shows as kernel time, so that a reader who drops either
 * half reads too little. */
static void WriteTimes(uint64_t createdMs, uint64_t endedMs, uint64_t cpuNs, uint64_t *creation,
                       uint64_t *exit, uint64_t *kernel, uint64_t *user)
{
    // Nanoseconds become units of 100 ns, rounded down: 1050 ns counts as 10 units. The creation
    // and exit times below are milliseconds, hence their factor of 10000.
    uint64_t total = SimMachineReportedCpu100ns(cpuNs / 100);
    if (creation)
        *creation = createdMs * 10000;
    if (exit)
        *exit = endedMs * 10000;
    // User time is computed as the remainder, not as three quarters, so the halves add up to the
    // total despite rounding: 10 units split into 2 kernel and 8 user.
    if (kernel)
        *kernel = total / 4;
    if (user)
        *user = total - total / 4;
}

void SimMachineReportedProcessTimes(SimMachineProcess &process, uint64_t *kernel100ns,
                                    uint64_t *user100ns)
{
    // Goes through WriteTimes to get the same split as OsGetProcessTimes. The two zeros are never
    // written, because the pointers for creation and exit are null.
    WriteTimes(0, 0, SimMachineProcessCpuNs(process), nullptr, nullptr, kernel100ns, user100ns);
}

int OsGetProcessTimes(OsHandle process, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                      uint64_t *user)
{
    if (SimEnterOn(SIM_OP_GET_PROCESS_TIMES, SimTargetOfProcessHandle(process)))
        return 0;
    auto record = SimMachineProcessOf(
        process, OS_PROCESS_QUERY_INFORMATION | SIM_PROCESS_QUERY_LIMITED_INFORMATION);
    if (!record)
        return 0;
    // The exit time reads 0 for as long as the process runs.
    WriteTimes(record->createdMs, record->ended ? record->endedMs : 0,
               SimMachineProcessCpuNs(*record), creation, exit, kernel, user);
    return 1;
}

int OsGetThreadTimes(OsHandle thread, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                     uint64_t *user)
{
    if (SimEnterOn(SIM_OP_GET_THREAD_TIMES, SimTargetOfThreadHandle(thread)))
        return 0;
    ThreadTarget target;
    if (!ThreadOf(thread,
                  OS_THREAD_QUERY_INFORMATION | SIM_THREAD_QUERY_LIMITED_INFORMATION, &target))
        return 0;
    if (target.own) {
        /* The service's own threads consume no simulated CPU time. */
        WriteTimes(0, 0, 0, creation, exit, kernel, user);
        return 1;
    }
    SimMachineThread &record = *target.record;
    WriteTimes(record.createdMs, record.ended ? record.endedMs : 0,
               SimMachineThreadCpuNs(record), creation, exit, kernel, user);
    return 1;
}

/* ---- Suspension and priority ------------------------------------------------------ */

static const uint32_t maximumSuspendCount = 127;

/* The target keeps its state meanwhile: it ends only through the test's
 * own calls, which wait for their turn. */
static void SpendThreadCallCost()
{
    if (uint32_t cost = SimMachineThreadCallCost100ns())
        SimBlockFor100ns(cost, "a thread's suspension or resumption");
}

uint32_t OsSuspendThread(OsHandle thread)
{
    if (SimEnterOn(SIM_OP_SUSPEND_THREAD, SimTargetOfThreadHandle(thread)))
        return 0xFFFFFFFFu;
    ThreadTarget target;
    if (!ThreadOf(thread, OS_THREAD_SUSPEND_RESUME, &target))
        return 0xFFFFFFFFu;
    /* The service never suspends a thread of its own. */
    if (target.own) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    SimMachineThread &record = *target.record;
    if (record.ended) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0xFFFFFFFFu;
    }
    if (record.suspendCount >= maximumSuspendCount) {
        OsSetLastError(SIM_ERROR_SIGNAL_REFUSED);
        return 0xFFFFFFFFu;
    }
    SpendThreadCallCost();
    SimMachineAccrue(record);
    if (record.suspendCount == 0)
        record.suspendedAt100ns = SimNow100ns();
    return record.suspendCount++;
}

uint32_t OsResumeThread(OsHandle thread)
{
    if (SimEnterOn(SIM_OP_RESUME_THREAD, SimTargetOfThreadHandle(thread)))
        return 0xFFFFFFFFu;
    ThreadTarget target;
    if (!ThreadOf(thread, OS_THREAD_SUSPEND_RESUME, &target))
        return 0xFFFFFFFFu;
    if (target.own)
        return SimResumeOwnThread(target.own);
    SimMachineThread &record = *target.record;
    if (record.ended) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0xFFFFFFFFu;
    }
    SimMachineAccrue(record);
    uint32_t previous = record.suspendCount;
    if (previous > 0)
        record.suspendCount--;
    if (previous == 1)
        record.longestSuspension100ns = std::max(record.longestSuspension100ns,
                                                 SimNow100ns() - record.suspendedAt100ns);
    SpendThreadCallCost();
    return previous;
}

OsLockCheck OsCheckSharedLocks(OsHandle thread, OsHandle process, uint32_t threadId)
{
    if (SimEnterOn(SIM_OP_CHECK_SHARED_LOCKS, SimTargetOfThreadHandle(thread)))
        return OS_LOCK_UNKNOWN;
    ThreadTarget target;
    if (!ThreadOf(thread, OS_THREAD_GET_CONTEXT, &target) || target.own || target.record->ended)
        return OS_LOCK_UNKNOWN;
    auto owner = SimMachineProcessOf(process, OS_PROCESS_VM_READ);
    if (!owner || owner->processId != target.record->processId ||
        target.record->threadId != threadId)
        return OS_LOCK_UNKNOWN;
    return SimMachineInsideSharedLock(*target.record) ? OS_LOCK_MAY_BE_HELD : OS_LOCK_CLEAR;
}

int OsGetThreadPriority(OsHandle thread)
{
    if (SimEnterOn(SIM_OP_GET_THREAD_PRIORITY, SimTargetOfThreadHandle(thread)))
        return OS_THREAD_PRIORITY_ERROR_RETURN;
    ThreadTarget target;
    if (!ThreadOf(thread,
                  OS_THREAD_QUERY_INFORMATION | SIM_THREAD_QUERY_LIMITED_INFORMATION, &target))
        return OS_THREAD_PRIORITY_ERROR_RETURN;
    // There is no check for an ended thread, so its last priority stays readable through an open
    // handle.
    return target.own ? SimThreadPriority(target.own) : target.record->priority;
}

int OsSetThreadPriority(OsHandle thread, int priority)
{
    if (SimEnterOn(SIM_OP_SET_THREAD_PRIORITY, SimTargetOfThreadHandle(thread)))
        return 0;
    ThreadTarget target;
    if (!ThreadOf(thread, SIM_THREAD_SET_INFORMATION | SIM_THREAD_SET_LIMITED_INFORMATION,
                  &target))
        return 0;
    // Checked after the handle, so a bad handle is reported first when both arguments are wrong.
    if (!SimMachineValidPriority(priority)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (target.own)
        SimThreadPriority(target.own) = priority;
    else
        target.record->priority = priority;
    return 1;
}

/* ---- kernel32 as a library ---------------------------------------------------------- */

struct LoadedModule {
    std::string name;
};

static bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    // The casts matter because toupper is undefined for negative values, which a plain char above
    // 127 can be.
    for (size_t i = 0; i < a.size(); i++)
        if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i]))
            return false;
    return true;
}

OsModule OsLoadLibrary(const char *name)
{
    if (SimEnter(SIM_OP_LOAD_LIBRARY))
        return nullptr;
    // The null test must come first, since SameText would build a std::string from the pointer.
    if (!name || !(SameText(name, "kernel32.dll") || SameText(name, "kernel32"))) {
        OsSetLastError(SIM_ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Each successful load creates a handle of its own, to be released by its own OsFreeLibrary.
    return SimHandleNew(SIM_HANDLE_MODULE, std::make_shared<LoadedModule>(LoadedModule{name}));
}

void *OsGetProcAddress(OsModule module, const char *name)
{
    if (SimEnter(SIM_OP_GET_PROC_ADDRESS))
        return nullptr;
    // It is enough that this is a module handle: OsLoadLibrary gives them out for kernel32 alone.
    if (!SimHandleObject(module, SIM_HANDLE_MODULE)) {
        OsSetLastError(SIM_ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    /* Export names are matched exactly, as GetProcAddress does. */
    if (!name || std::string(name) != "OpenThread" || !SimMachineOpenThreadResolvable()) {
        OsSetLastError(OS_ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Assigning to the typed pointer first lets the compiler check SimOpenThread's signature,
    // which the cast to void * would hide.
    OsOpenThreadFunction entry = SimOpenThread;
    return reinterpret_cast<void *>(entry);
}

int OsFreeLibrary(OsModule module)
{
    if (SimEnter(SIM_OP_FREE_LIBRARY))
        return 0;
    // Closing also checks the kind, so a handle that is not an open module fails here. Function
    // pointers obtained earlier remain callable, because SimOpenThread is part of the program
    // itself.
    if (!SimHandleClose(module, SIM_HANDLE_MODULE)) {
        OsSetLastError(SIM_ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return 1;
}
