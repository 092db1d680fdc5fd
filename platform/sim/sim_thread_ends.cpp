/*
 * How simulated threads end: at their own end, at a request (a thread of
 * another program ended now, every thread at the test's end, the service's
 * when its program returns) and when the service's process dies. A thread
 * asked to end sees it at its next turn, in SimBlock, and unwinds by
 * SimThreadEnd.
 */
#include "platform/sim/sim_scheduler.h"

void RequestEndLocked(SimThread *thread)
{
    if (thread->endRequested)
        return;
    thread->endRequested = true;
    if (thread->state == THREAD_BLOCKED || thread->state == THREAD_SUSPENDED)
        MakeReadyLocked(thread);
}

void EndOwnThreadLocked(SimThread *self)
{
    self->state = THREAD_ENDED;
    self->hasTurn = false;
    /* Its waiters wake as a signal's do, in the order they began to wait. */
    SignalLocked(&self->endSignal);
    HandOffLocked();
}

void OsEndThread(uint32_t exitCode)
{
    throw SimThreadEnd();
}

/* ---- Ending many at once -------------------------------------------------- */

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
            RequestEndLocked(thread.get());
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
            /* The caller runs: it unwinds below, on its own. */
            if (thread.get() == self)
                selfKilled = true;
            RequestEndLocked(thread.get());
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
    if (thread->state != THREAD_ENDED)
        RequestEndLocked(thread);
}
