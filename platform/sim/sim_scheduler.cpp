/*
 * The virtual clock and the simulated threads.
 *
 * Each simulated thread is a real thread, but only the one holding the turn
 * runs; the others wait on their own condition variable. A thread gives the
 * turn up only inside SimBlock (or when it ends). The next thread is the
 * head of a FIFO ready queue; when the queue is empty the clock jumps to the
 * earliest time-out, and the threads due then become ready in the order in
 * which they blocked. Nothing here depends on the host's timing, so a run is
 * the same every time. How threads end is in sim_thread_ends.cpp.
 */
#include "platform/sim/sim_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

std::mutex schedulerLock;
std::vector<std::shared_ptr<SimThread>> threads;
thread_local SimThread *currentThread;
static std::deque<SimThread *> readyQueue;
/* In 100-ns units: whole milliseconds but for the precise waits. */
static uint64_t now100ns;
static const uint64_t unitsPerMs = 10000;
static uint32_t tickAtZero;
/* Added to both tick counts by SimSkipTickCount. */
static uint64_t tickSkippedMs;
// Numbers the waits that block, so that threads woken at the same moment can be sorted by who
// blocked first.
static uint64_t blockSequence;
static uint64_t stepLimit = 10000000;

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
            if (thread->wakeAt100ns == UINT64_MAX)
                snprintf(line, sizeof line, "  %s: blocked in %s, no time-out\n",
                         thread->name.c_str(), thread->blockedIn);
            else
                snprintf(line, sizeof line, "  %s: blocked in %s until %llu ms\n",
                         thread->name.c_str(), thread->blockedIn,
                         (unsigned long long)(thread->wakeAt100ns / unitsPerMs));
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
            (unsigned long long)(now100ns / unitsPerMs), DescribeLocked().c_str());
    fflush(stderr);
    std::abort();
}

void SimPanic(const std::string &message)
{
    // The lock is not recursive: code that already holds it must call PanicLocked instead.
    std::unique_lock<std::mutex> hold(schedulerLock);
    PanicLocked(message);
}

void MakeReadyLocked(SimThread *thread)
{
    thread->state = THREAD_READY;
    readyQueue.push_back(thread);
}

void HandOffLocked()
{
    if (readyQueue.empty()) {
        uint64_t earliest = UINT64_MAX;
        for (auto &thread : threads)
            if (thread->state == THREAD_BLOCKED && thread->wakeAt100ns < earliest)
                earliest = thread->wakeAt100ns;
        if (earliest == UINT64_MAX) {
            bool anyAlive = false;
            for (auto &thread : threads)
                if (thread->state != THREAD_ENDED && thread->state != THREAD_SUSPENDED)
                    anyAlive = true;
            if (!anyAlive)
                return;
            PanicLocked("deadlock: every thread is blocked and no time-out is pending");
        }
        now100ns = earliest;
        std::vector<SimThread *> due;
        for (auto &thread : threads)
            if (thread->state == THREAD_BLOCKED && thread->wakeAt100ns == earliest)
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

void WaitForTurnLocked(std::unique_lock<std::mutex> &hold, SimThread *self)
{
    // The condition is tested before waiting, so a turn given before this thread got here is not
    // lost, and a spurious wake-up does not let it run.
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
    // A thread asked to end before its first turn skips its body but still goes through
    // EndOwnThreadLocked. The body runs without the lock, because SimBlock takes it again.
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
    EndOwnThreadLocked(self);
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
    thread->createdMs = now100ns / unitsPerMs;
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
    // Only the step from 1 to 0 readies the thread; a further call returns 0 and changes nothing.
    // The state is tested because a suspended thread may already have been readied to make it end,
    // and must not be queued twice.
    if (previous > 0 && --thread->suspendCount == 0 && thread->state == THREAD_SUSPENDED)
        MakeReadyLocked(thread);
    return previous;
}

SimThread *SimCurrentThread() { return currentThread; }
int &SimThreadPriority(SimThread *thread) { return thread->priority; }

void SimSetThreadRole(SimThread *thread, SimRole role, uint32_t roleTarget)
{
    thread->role = role;
    thread->roleTarget = roleTarget;
}

SimRole SimThreadRole(SimThread *thread, uint32_t *roleTarget)
{
    *roleTarget = thread->roleTarget;
    return thread->role;
}

SimThread *SimFindThread(const char *name)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    for (auto &thread : threads)
        if (thread->name == name && thread->state != THREAD_ENDED)
            return thread.get();
    return nullptr;
}

static int BlockFor(SimWaitable *const *waitables, uint32_t count, uint64_t timeout100ns,
                    const char *what)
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
    if (count > 0 && timeout100ns == 0)
        return -1;

    if (count == 0 && timeout100ns == 0) {
        /* Sleep(0): to the back of the queue, no time passes. */
        MakeReadyLocked(self);
        self->blockedIn = what;
    } else {
        self->state = THREAD_BLOCKED;
        self->waits = waitables;
        self->waitCount = count;
        self->wakeAt100ns = timeout100ns == UINT64_MAX ? UINT64_MAX : now100ns + timeout100ns;
        self->blockSequence = ++blockSequence;
        self->wakeIndex = -1;
        self->blockedIn = what;
    }
    self->hasTurn = false;
    HandOffLocked();
    WaitForTurnLocked(hold, self);
    self->waits = nullptr;
    self->waitCount = 0;
    self->wakeAt100ns = UINT64_MAX;
    if (self->endRequested) {
        hold.unlock();
        throw SimThreadEnd();
    }
    return self->wakeIndex;
}

int SimBlock(SimWaitable *const *waitables, uint32_t count, uint32_t timeoutMs, const char *what)
{
    return BlockFor(waitables, count, timeoutMs == OS_INFINITE ? UINT64_MAX : timeoutMs * unitsPerMs,
                    what);
}

void SimBlockFor100ns(uint64_t duration100ns, const char *what)
{
    BlockFor(nullptr, 0, duration100ns, what);
}

void SignalLocked(SimWaitable *waitable)
{
    waitable->signalled = true;
    std::vector<SimThread *> woken;
    for (auto &thread : threads) {
        if (thread->state != THREAD_BLOCKED)
            continue;
        for (uint32_t i = 0; i < thread->waitCount; i++)
            if (thread->waits[i] == waitable) {
                thread->wakeIndex = (int)i;
                woken.push_back(thread.get());
                // Stopping at the first match keeps a thread that lists the waitable twice from
                // being readied twice.
                break;
            }
    }
    std::sort(woken.begin(), woken.end(),
              [](SimThread *a, SimThread *b) { return a->blockSequence < b->blockSequence; });
    for (SimThread *thread : woken)
        MakeReadyLocked(thread);
}

void SimSignal(SimWaitable *waitable)
{
    std::unique_lock<std::mutex> hold(schedulerLock);
    SignalLocked(waitable);
}

void SimCountStep()
{
    SimThread *self = currentThread;
    if (!self)
        SimPanic("a simulated call from a thread outside the simulation");
    if (++self->stepsSinceBlock > stepLimit)
        SimPanic(self->name + " spins: too many calls without blocking");
}

void SimSchedulerReset()
{
    SimShutdown();
    std::unique_lock<std::mutex> hold(schedulerLock);
    threads.clear();
    readyQueue.clear();
    now100ns = 0;
    tickAtZero = 0;
    tickSkippedMs = 0;
    blockSequence = 0;
    stepLimit = 10000000;
    auto main = std::make_shared<SimThread>();
    main->name = "main";
    main->role = SIM_ROLE_MAIN;
    main->state = THREAD_RUNNING;
    main->hasTurn = true;
    threads.push_back(main);
    currentThread = main.get();
}

uint64_t SimNowMs() { return now100ns / unitsPerMs; }
uint64_t SimNow100ns() { return now100ns; }
void SimSetTickStart(uint32_t tick) { tickAtZero = tick; }
uint64_t SimTickAtZero() { return (uint64_t)tickAtZero + tickSkippedMs; }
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
