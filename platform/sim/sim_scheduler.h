/*
 * What the scheduler's files share: the simulated thread's record, the
 * scheduler's lock and queues, and the steps every hand-over is made of.
 * Only the scheduler's files (sim_scheduler.cpp, sim_scheduler_calls.cpp,
 * sim_thread_ends.cpp) include it; the rest of the simulation uses
 * sim_internal.h.
 *
 * The functions ending in Locked expect schedulerLock held.
 */
#ifndef LARKSPIRE_SIM_SCHEDULER_H
#define LARKSPIRE_SIM_SCHEDULER_H

#include "platform/sim/sim_internal.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

enum ThreadState { THREAD_SUSPENDED, THREAD_READY, THREAD_RUNNING, THREAD_BLOCKED, THREAD_ENDED };

struct SimThread {
    std::string name;
    bool ownedByService = false;
    ThreadState state = THREAD_READY;
    uint32_t suspendCount = 0;
    uint32_t stackBytes = 0;
    int priority = 0;
    uint64_t createdMs = 0;
    SimRole role = SIM_ROLE_OTHER;
    uint32_t roleTarget = 0;

    void (*body)(void *) = nullptr;
    void *argument = nullptr;
    std::shared_ptr<void> ownedArgument; /* freed with the thread, run or not */

    bool hasTurn = false;
    bool endRequested = false;
    std::condition_variable turn;
    std::thread host;

    SimWaitable *const *waits = nullptr;
    uint32_t waitCount = 0;
    uint64_t wakeAt100ns = UINT64_MAX;
    uint64_t blockSequence = 0;
    int wakeIndex = -1;
    const char *blockedIn = "";

    uint64_t stepsSinceBlock = 0;
    SimWaitable endSignal;
};

extern std::mutex schedulerLock;
extern std::vector<std::shared_ptr<SimThread>> threads;  /* in creation order */
extern thread_local SimThread *currentThread;
/* GetTickCount at virtual time 0, with what SimSkipTickCount added. */
uint64_t SimTickAtZero();

/* To the back of the ready queue. */
void MakeReadyLocked(SimThread *thread);
/* Gives the turn to the next thread, moving the clock when nobody is ready. */
void HandOffLocked();
void WaitForTurnLocked(std::unique_lock<std::mutex> &hold, SimThread *self);
/* Marks the waitable signalled and readies every thread waiting on it, in
 * the order in which they began to wait. */
void SignalLocked(SimWaitable *waitable);

/* Has the thread end at its next turn: a blocked or suspended thread is
 * readied for it, one that runs or is ready sees it at its next block. */
void RequestEndLocked(SimThread *thread);
/* The end of a thread's host: the thread is marked ended, its waiters are
 * woken and the turn goes on. */
void EndOwnThreadLocked(SimThread *self);

#endif
