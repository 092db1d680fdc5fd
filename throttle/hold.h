/*
 * The hold of a target: the one place that suspends and resumes it, and
 * knows whether it is suspended by us at this moment.
 */
#ifndef LARKSPIRE_HOLD_H
#define LARKSPIRE_HOLD_H

#include "release/release.h"
#include "service/service.h"

#include <stdint.h>

/* A target held by a throttle: the control handle, and whether the target
 * is suspended by us at this moment (read by the clean-up after a fault).
 * The target's ids and creation time name it in the ledger, whose slot the
 * first hold claims; a control loop that samples the target before its
 * first hold fills the creation time from that sample. */
struct TargetHold {
    OsHandle control;
    volatile int suspended;
    uint32_t processId;
    uint32_t threadId;
    uint64_t creation100ns;
    bool creationKnown;
    bool slotClaimed;           /* tried once: a full ledger is not searched every cycle */
    LedgerSlot *volatile slot;
    /* A resumption's and a suspension's calls, their mean time by the
     * precise clock (0 until the first capped cycle). */
    uint64_t callsTime100ns;
    /* Set once the target's share is below what the shortest run allows
     * within the pause cap, and kept for the throttle, with the floor in
     * hundredths of the machine as the last period below it found it. */
    bool atFloor;
    uint32_t floorHundredths;
    bool floorReported;         /* its event is written once a throttle */
    /* Under fine control, after each suspension: the suspensions undone
     * because the target may have held a lock its process shares, and
     * whether an answer could not be had. */
    uint32_t safePointRetries;
    bool safePointsUnread;
    /* Open only while a suspension is checked. */
    OsHandle volatile inspectThread;
    OsHandle volatile inspectProcess;
};

/* Suspend and resume through the hold; false when the call failed, with
 * the hold's state unchanged. */
bool HoldTarget(TargetHold *hold);
bool ReleaseTarget(TargetHold *hold);
/* At the throttle's end: gives back the ledger slot, unless the target is
 * still held (then a releaser resumes it once the service has ended). */
void ForgetTarget(TargetHold *hold);
/* Sleeps a suspend pause, ended early by a stop request. */
void SleepSuspendPause(uint32_t pauseMs);

/* A duty cycle fitted to the pause cap, in 100-ns units: the pause, and
 * the run from the resumption to the next suspension (the calls' own
 * time included), and whether the share planned lies below what the
 * shortest run allows within the cap. */
struct CycleFit {
    uint64_t pause100ns;
    uint64_t run100ns;
    bool belowFloor;
};
/* A pause longer than the cap becomes the cap and the run shrinks in
 * proportion, under a millisecond if need be; a run shorter than the
 * shortest the platform gives becomes that run, and the pause grows in
 * proportion up to the cap. A run of nothing becomes the shortest too: a
 * thread resumed and suspended again at once may not run at all, and
 * would stay suspended for pauses on end. */
CycleFit FitCycleToCap(uint64_t pause100ns, uint64_t run100ns, uint64_t cap100ns,
                       uint64_t shortestRun100ns);
/* The shortest run the platform gives: the calls' time and the least wait
 * after a resumption that lets a thread be scheduled. */
uint64_t ShortestRun100ns(const TargetHold *hold);
/* The share of one processor's time, in millionths, that the shortest run
 * leaves a target between pauses of the cap. */
uint32_t FloorShareMillionths(uint64_t shortestRun100ns, uint64_t cap100ns);

/* After a fault in the loop: closes what a check left open. */
void CloseSafePointsAfterFault(TargetHold *hold);

enum CappedCycleEnd { CYCLE_RAN, CYCLE_SUSPEND_FAILED, CYCLE_RESUME_FAILED, CYCLE_STOPPED };
/* One duty cycle planned as suspendMs then runMs, fitted to MaxPauseMs:
 * suspends the target (at a safe point, where the hold can tell) for the pause (ended early by a stop: then
 * CYCLE_STOPPED, the target running), resumes it and lets it run, a run
 * under a millisecond timed by the precise clock. *resumed100ns is the
 * precise clock the target's run counts from: the resumption's start, less
 * the time the suspension that ends the run will take. */
CappedCycleEnd RunCappedCycle(TargetHold *hold, uint32_t suspendMs, uint32_t runMs,
                              uint64_t *resumed100ns);

#endif
