/*
 * The virtual clock and the simulated threads.
 *
 * Each simulated thread is a real thread, but only the one holding the turn
 * runs; the others wait on their own condition variable. A thread gives the
 * turn up only inside SimBlock (or when it ends). The next thread is the
 * head of a FIFO ready queue; when the queue is empty the clock jumps to the
 * earliest time-out, and the threads due then become ready in the order in
 * which they blocked. Nothing here depends on the host's timing, so a run is
 * the same every time.
 */
#include "platform/sim/sim_internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

enum ThreadState { THREAD_SUSPENDED, THREAD_READY, THREAD_RUNNING, THREAD_BLOCKED, THREAD_ENDED };

struct SimThread {
    std::string name;
    bool ownedByService = false;
    ThreadState state = THREAD_READY;
    uint32_t suspendCount = 0;
    uint32_t stackBytes = 0;
    int priority = 0;
    uint64_t createdMs = 0;

    void (*body)(void *) = nullptr;
    void *argument = nullptr;
    std::shared_ptr<void> ownedArgument; /* freed with the thread, run or not */

    bool hasTurn = false;
    bool endRequested = false;
    std::condition_variable turn;
    std::thread host;

    SimWaitable *const *waits = nullptr;
    uint32_t waitCount = 0;
    uint64_t wakeAtMs = UINT64_MAX;
    uint64_t blockSequence = 0;
    int wakeIndex = -1;
    const char *blockedIn = "";

    uint64_t stepsSinceBlock = 0;
    SimWaitable endSignal;
};

static std::mutex schedulerLock;
static std::vector<std::shared_ptr<SimThread>> threads;
static std::deque<SimThread *> readyQueue;
static uint64_t nowMs;
static uint32_t tickAtZero;
/* Added to both tick counts by SimSkipTickCount. */
static uint64_t tickSkippedMs;
static uint64_t blockSequence;
static uint64_t stepLimit = 10000000;
static thread_local SimThread *currentThread;

static const char *StateName(ThreadState state)
{
    switch (state) {
    case THREAD_SUSPENDED: return "created suspended";
    case THREAD_READY: return "ready";
    case THREAD_RUNNING: return "running";
    case THREAD_BLOCKED: return "blocked";
    case THREAD_ENDED: return "ended";
    }
    return "?";
}

static std::string DescribeLocked()
{
    std::string text;
    char line[256];
    for (auto &thread : threads) {
        if (thread->state == THREAD_BLOCKED) {
            if (thread->wakeAtMs == UINT64_MAX)
                snprintf(line, sizeof line, "  %s: blocked in %s, no time-out\n",
                         thread->name.c_str(), thread->blockedIn);
            else
                snprintf(line, sizeof line, "  %s: blocked in %s until %llu ms\n",
                         thread->name.c_str(), thread->blockedIn,
                         (unsigned long long)thread->wakeAtMs);
        } else {
            snprintf(line, sizeof line, "  %s: %s\n", thread->name.c_str(),
                     StateName(thread->state));
        }
        text += line;
    }
    return text;
}

[[noreturn]] static void PanicLocked(const std::string &message)
{
    fprintf(stderr, "simulation: %s at %llu ms\n%s", message.c_str(),
            (unsigned long long)nowMs, DescribeLocked().c_str());
    fflush(stderr);
    std::abort();
}

void SimPanic(const std::string &message)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    PanicLocked(message);
}

static void MakeReadyLocked(SimThread *thread)
{
    thread->state = THREAD_READY;
    readyQueue.push_back(thread);
}

/* Gives the turn to the next thread, moving the clock when nobody is ready. */
static void HandOffLocked()
{
    if (readyQueue.empty()) {
        uint64_t earliest = UINT64_MAX;
        for (auto &thread : threads)
            if (thread->state == THREAD_BLOCKED && thread->wakeAtMs < earliest)
                earliest = thread->wakeAtMs;
        if (earliest == UINT64_MAX) {
            bool anyAlive = false;
            for (auto &thread : threads)
                if (thread->state != THREAD_ENDED && thread->state != THREAD_SUSPENDED)
                    anyAlive = true;
            if (!anyAlive)
                return;
            PanicLocked("deadlock: every thread is blocked and no time-out is pending");
        }
        nowMs = earliest;
        std::vector<SimThread *> due;
        for (auto &thread : threads)
            if (thread->state == THREAD_BLOCKED && thread->wakeAtMs == earliest)
                due.push_back(thread.get());
        std::sort(due.begin(), due.end(), [](SimThread *a, SimThread *b) {
            return a->blockSequence < b->blockSequence;
        });
        for (SimThread *thread : due) {
            thread->wakeIndex = -1;
            MakeReadyLocked(thread);
        }
    }
    SimThread *next = readyQueue.front();
    readyQueue.pop_front();
    next->state = THREAD_RUNNING;
    next->hasTurn = true;
    next->turn.notify_one();
}

static void WaitForTurnLocked(std::unique_lock<std::mutex> &hold, SimThread *self)
{
    self->turn.wait(hold, [self] { return self->hasTurn; });
    self->stepsSinceBlock = 0;
}

static void ThreadHost(SimThread *self)
{
    currentThread = self;
    {
        std::unique_lock<std::mutex> hold(schedulerLock);
        WaitForTurnLocked(hold, self);
    }
    if (!self->endRequested) {
        try {
            self->body(self->argument);
        } catch (SimThreadEnd &) {
        } catch (SimFault &) {
            SimPanic("a platform fault outside any guarded region in " + self->name);
        } catch (SimProcessExit &) {
            SimPanic("process exit called from " + self->name);
        }
    }
    std::unique_lock<std::mutex> hold(schedulerLock);
    self->state = THREAD_ENDED;
    self->hasTurn = false;
    self->endSignal.signalled = true;
    for (auto &thread : threads) {
        if (thread->state != THREAD_BLOCKED)
            continue;
        for (uint32_t i = 0; i < thread->waitCount; i++)
            if (thread->waits[i] == &self->endSignal) {
                thread->wakeIndex = (int)i;
                MakeReadyLocked(thread.get());
                break;
            }
    }
    HandOffLocked();
}

SimThread *SimCreateThread(const char *name, void (*body)(void *), void *argument,
                           bool suspended, bool ownedByService)
{
    auto thread = std::make_shared<SimThread>();
    std::unique_lock<std::mutex> hold(schedulerLock);
    thread->name = name ? name : "thread-" + std::to_string(threads.size());
    thread->body = body;
    thread->argument = argument;
    thread->ownedByService = ownedByService;
    thread->createdMs = nowMs;
    threads.push_back(thread);
    if (suspended) {
        thread->state = THREAD_SUSPENDED;
        thread->suspendCount = 1;
    } else {
        MakeReadyLocked(thread.get());
    }
    thread->host = std::thread(ThreadHost, thread.get());
    return thread.get();
}

uint32_t SimResumeOwnThread(SimThread *thread)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    uint32_t previous = thread->suspendCount;
    if (previous > 0 && --thread->suspendCount == 0 && thread->state == THREAD_SUSPENDED)
        MakeReadyLocked(thread);
    return previous;
}

SimThread *SimCurrentThread() { return currentThread; }
int &SimThreadPriority(SimThread *thread) { return thread->priority; }

SimThread *SimFindThread(const char *name)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    for (auto &thread : threads)
        if (thread->name == name && thread->state != THREAD_ENDED)
            return thread.get();
    return nullptr;
}

int SimBlock(SimWaitable *const *waitables, uint32_t count, uint32_t timeoutMs, const char *what)
{
    SimThread *self = currentThread;
    if (!self)
        SimPanic(std::string("a blocking call from outside the simulation: ") + what);
    std::unique_lock<std::mutex> hold(schedulerLock);
    if (self->endRequested) {
        hold.unlock();
        throw SimThreadEnd();
    }
    for (uint32_t i = 0; i < count; i++)
        if (waitables[i]->signalled)
            return (int)i;
    if (count > 0 && timeoutMs == 0)
        return -1;

    if (count == 0 && timeoutMs == 0) {
        /* Sleep(0): to the back of the queue, no time passes. */
        MakeReadyLocked(self);
        self->blockedIn = what;
    } else {
        self->state = THREAD_BLOCKED;
        self->waits = waitables;
        self->waitCount = count;
        self->wakeAtMs = timeoutMs == OS_INFINITE ? UINT64_MAX : nowMs + timeoutMs;
        self->blockSequence = ++blockSequence;
        self->wakeIndex = -1;
        self->blockedIn = what;
    }
    self->hasTurn = false;
    HandOffLocked();
    WaitForTurnLocked(hold, self);
    self->waits = nullptr;
    self->waitCount = 0;
    self->wakeAtMs = UINT64_MAX;
    if (self->endRequested) {
        hold.unlock();
        throw SimThreadEnd();
    }
    return self->wakeIndex;
}

void SimSignal(SimWaitable *waitable)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    waitable->signalled = true;
    std::vector<SimThread *> woken;
    for (auto &thread : threads) {
        if (thread->state != THREAD_BLOCKED)
            continue;
        for (uint32_t i = 0; i < thread->waitCount; i++)
            if (thread->waits[i] == waitable) {
                thread->wakeIndex = (int)i;
                woken.push_back(thread.get());
                break;
            }
    }
    std::sort(woken.begin(), woken.end(),
              [](SimThread *a, SimThread *b) { return a->blockSequence < b->blockSequence; });
    for (SimThread *thread : woken)
        MakeReadyLocked(thread);
}

void SimCountStep()
{
    SimThread *self = currentThread;
    if (!self)
        SimPanic("a simulated call from a thread outside the simulation");
    if (++self->stepsSinceBlock > stepLimit)
        SimPanic(self->name + " spins: too many calls without blocking");
}

/* Ends the threads the predicate picks and waits until they are gone. */
template <typename Pick> static void EndThreads(Pick pick)
{
    SimThread *self = currentThread;
    std::unique_lock<std::mutex> hold(schedulerLock);
    for (;;) {
        bool waiting = false;
        for (auto &thread : threads) {
            if (thread.get() == self || thread->state == THREAD_ENDED || !pick(*thread))
                continue;
            waiting = true;
            if (!thread->endRequested) {
                thread->endRequested = true;
                if (thread->state == THREAD_BLOCKED || thread->state == THREAD_SUSPENDED)
                    MakeReadyLocked(thread.get());
            }
        }
        if (!waiting)
            break;
        MakeReadyLocked(self);
        self->hasTurn = false;
        HandOffLocked();
        WaitForTurnLocked(hold, self);
    }
    std::vector<std::shared_ptr<SimThread>> finished;
    for (auto &thread : threads)
        if (thread.get() != self && thread->state == THREAD_ENDED && thread->host.joinable())
            finished.push_back(thread);
    hold.unlock();
    for (auto &thread : finished)
        thread->host.join();
}

void SimEndServiceThreads()
{
    EndThreads([](const SimThread &thread) { return thread.ownedByService; });
}

void SimShutdown()
{
    EndThreads([](const SimThread &) { return true; });
}

void SimSchedulerReset()
{
    SimShutdown();
    std::unique_lock<std::mutex> hold(schedulerLock);
    threads.clear();
    readyQueue.clear();
    nowMs = 0;
    tickAtZero = 0;
    tickSkippedMs = 0;
    blockSequence = 0;
    stepLimit = 10000000;
    auto main = std::make_shared<SimThread>();
    main->name = "main";
    main->state = THREAD_RUNNING;
    main->hasTurn = true;
    threads.push_back(main);
    currentThread = main.get();
}

uint64_t SimNowMs() { return nowMs; }
void SimSetTickStart(uint32_t tick) { tickAtZero = tick; }
void SimSkipTickCount(uint64_t ms) { tickSkippedMs += ms; }
void SimSetStepLimit(uint64_t steps) { stepLimit = steps; }

void SimSpawn(const char *name, void (*body)(void *), void *argument)
{
    SimCreateThread(name, body, argument, false, false);
}

int SimLiveThreadCount()
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    int live = 0;
    for (auto &thread : threads)
        if (thread->state != THREAD_ENDED)
            live++;
    return live;
}

std::string SimDescribeThreads()
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    return DescribeLocked();
}

std::vector<SimThreadInfo> SimThreads()
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    std::vector<SimThreadInfo> list;
    for (auto &thread : threads)
        list.push_back({thread->name, thread->stackBytes, thread->priority,
                        thread->state == THREAD_ENDED, thread->ownedByService,
                        thread->createdMs});
    return list;
}

/* ---- The calls of the seam that live on the scheduler ---------------------- */

uint32_t OsGetTickCount(void)
{
    if (SimEnter(SIM_OP_GET_TICK_COUNT))
        return 0;
    return (uint32_t)(tickAtZero + tickSkippedMs + SimMachineReportedTickMs(nowMs));
}

uint64_t OsGetTickCount64(void)
{
    if (SimEnter(SIM_OP_GET_TICK_COUNT_64))
        return 0;
    return (uint64_t)tickAtZero + tickSkippedMs + SimMachineReportedTickMs(nowMs);
}

uint64_t OsReadPreciseClock(void)
{
    if (SimEnter(SIM_OP_READ_PRECISE_CLOCK))
        return 0;
    return SimMachineReportedClock100ns(nowMs * 10000u);
}

void OsSleep(uint32_t milliseconds)
{
    if (SimEnter(SIM_OP_SLEEP))
        return;
    SimBlock(nullptr, 0, milliseconds, "Sleep");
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
    SimThread *thread =
        SimCreateThread(nullptr, RunThreadEntry, start.get(), createSuspended != 0, true);
    thread->stackBytes = stackBytes;
    thread->ownedArgument = start;
    std::shared_ptr<SimThread> object;
    {
        std::unique_lock<std::mutex> hold(schedulerLock);
        object = threads.back();
    }
    return SimHandleNew(SIM_HANDLE_OWN_THREAD, object);
}

void OsEndThread(uint32_t exitCode)
{
    throw SimThreadEnd();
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
    SimSignal((SimWaitable *)object.get());
    SimCrashReleaseEventSet(object.get());
    return 1;
}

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
    if (count == 0 || count > 64 || (waitAll && count > 1)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return OS_WAIT_FAILED;
    }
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

int OsCloseHandle(OsHandle handle)
{
    if (SimEnter(SIM_OP_CLOSE_HANDLE))
        return 0;
    if (handle == SIM_CURRENT_THREAD || handle == SIM_CURRENT_PROCESS)
        return 1;
    SimHandleKind kind = SimHandleKindOf(handle);
    switch (kind) {
    case SIM_HANDLE_EVENT:
    case SIM_HANDLE_OWN_THREAD:
    case SIM_HANDLE_THREAD:
    case SIM_HANDLE_PROCESS:
    case SIM_HANDLE_STARTED_PROCESS:
    case SIM_HANDLE_SNAPSHOT:
    case SIM_HANDLE_TOKEN:
    case SIM_HANDLE_FILE:
        SimHandleClose(handle, kind);
        return 1;
    default:
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
}

int OsRunGuarded(OsRegion region, void *context)
{
    try {
        region(context);
        return 1;
    } catch (SimFault &) {
        return 0;
    }
}

/* ---- Process deaths ------------------------------------------------------- */

static SimThread *programThread;

void SimSetProgramThread(SimThread *thread)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    programThread = thread;
}

bool SimCallerInService()
{
    SimThread *self = currentThread;
    return self && (self->ownedByService || self == programThread);
}

void SimKillServiceThreads()
{
    SimThread *self = currentThread;
    bool selfKilled = false;
    {
        std::unique_lock<std::mutex> hold(schedulerLock);
        for (auto &thread : threads) {
            if (thread->state == THREAD_ENDED ||
                !(thread->ownedByService || thread.get() == programThread))
                continue;
            if (thread.get() == self) {
                selfKilled = true;
                thread->endRequested = true;
                continue;
            }
            if (!thread->endRequested) {
                thread->endRequested = true;
                if (thread->state == THREAD_BLOCKED || thread->state == THREAD_SUSPENDED)
                    MakeReadyLocked(thread.get());
            }
        }
    }
    if (selfKilled)
        throw SimThreadEnd();
}

void SimClearEndRequest(SimThread *thread)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    thread->endRequested = false;
}

void SimEndThreadNow(SimThread *thread)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    if (thread->state == THREAD_ENDED || thread->endRequested)
        return;
    thread->endRequested = true;
    if (thread->state == THREAD_BLOCKED || thread->state == THREAD_SUSPENDED)
        MakeReadyLocked(thread);
}
