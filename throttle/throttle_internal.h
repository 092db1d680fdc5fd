/*
 * What the throttler's files share with each other; the rest of the service
 * uses throttle.h.
 */
#ifndef LARKSPIRE_THROTTLE_INTERNAL_H
#define LARKSPIRE_THROTTLE_INTERNAL_H

#include "release/release.h"
#include "service/service.h"
#include "throttle/throttle.h"

#include <stdint.h>

#define MARKER_NAME_BYTES 64
#define COMMAND_LINE_BYTES 1024
#define THROTTLE_STACK_BYTES 8192u

/* What a launch has done so far, so that a launch that fails half-way, by
 * a refusal or by a fault, can be taken back. Lives in the detection pass's
 * context, which outlives a fault in the pass: hence volatile. */
struct LaunchState {
    volatile uint32_t processId;
    volatile int countRaised;
    volatile uint16_t marker;
    volatile int liveRaised;
    ThrottleRecord *volatile copy;
};

/* The process's live throttles as a divisor of a budget: a count of 0
 * divides like a count of 1. */
uint32_t ThrottleShareDivisor(uint32_t processId);

/* Raises the count, adds the marker and starts a throttle thread on a copy
 * of the working record. A launch that cannot complete is undone. */
void LaunchThrottle(const ThrottleRecord *working, LaunchState *launch);
/* Takes back whatever the launch recorded in state had done; idempotent. */
void UndoLaunch(LaunchState *launch);

/* Detection's steps common to both passes. A thread with a marker is
 * held by a throttle already. A runaway, its entries, thresholds and load
 * in the working record: its owner is looked up, the event counted, the
 * start command run and its throttle launched. A thread threshold raised
 * to its floor is reported (1430). */
bool HasThrottleMarker(uint32_t threadId);
void ThrottleRunaway(ThrottleRecord *working, LaunchState *launch);
void ReportThreadThresholdRaised(const ThrottleRecord *working);
/* What both detection passes hold: the working record, the thread
 * snapshot and the launch under way. The first member of each pass's
 * state, which lives outside the pass's region. */
struct DetectionCommon {
    ThrottleRecord *working;
    OsHandle volatile snapshot;
    LaunchState launch;
};
/* Allocates the working record (without one: event 1330, false), runs
 * region(pass) (a fault: event 1330), then takes back a launch a fault
 * interrupted, closes the snapshot, lets releaseMore(pass) give back what
 * the pass holds besides (when given) and frees the record. True when the
 * region ran to its end. */
bool RunDetectionPass(DetectionCommon *common, OsRegion region, void *pass,
                      void (*releaseMore)(void *pass));

/* A guarded region: closes the handle in the slot, forgotten first, so a
 * close that faults is never retried on a closed handle. */
void CloseForgottenHandle(void *handleSlot);

/* Composes and runs an overload command for a throttle: the start command
 * without, the stop command with the throttled time. Nothing happens for an
 * empty action or a name that fails the name check; a command line that does
 * not fit its buffer is reported and not run. */
void RunStartCommand(const ThrottleRecord *record);
void RunStopCommand(const ThrottleRecord *record);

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

enum ThrottleExit {
    EXIT_NONE,
    EXIT_FIRST_SAMPLE_EMPTY,
    EXIT_SUSPEND_FAILED,
    EXIT_RESUME_FAILED,
    EXIT_STOP_REQUESTED,
    EXIT_LAST_SAMPLE_EMPTY,
    EXIT_CALM,
};

/* The control loop's state, kept outside the loop's guarded region: after
 * a fault the clean-up must still know whether the target is held. */
struct ControlLoop {
    ThrottleRecord *record;
    TargetHold hold;
    uint32_t suspendMs;
    uint32_t runMs;
    volatile int exit;
    /* Fine control: the share of each duty cycle the target runs, and the
     * history its demand is estimated from: the CPU time it used and the
     * time it ran (100-ns units). */
    uint32_t runShareMillionths;
    uint64_t historyUsed100ns;
    uint64_t historyRan100ns;
    /* CPU time the target fell short of its target since the history
     * began (negative: used more), and the previous period's last reading
     * (its CPU time and clock), from which the next shortfall counts so
     * that the target's run between two periods counts too. */
    int64_t shortfall100ns;
    uint64_t lastCpu100ns;
    uint64_t lastClock100ns;
};

/* The classic controller: its starting split, and its loop as a region
 * that sets the loop's exit. */
void StartClassicControl(ControlLoop *loop);
void RunClassicControl(void *context);

/* The throttle's own value under the Status key, named by its target's
 * thread id. Written when the control loop is about to start (without
 * figures), rewritten by ControlPeriodEnded, deleted when the throttle
 * ends. Each write runs in a silent guarded region of its own: a registry
 * that fails or faults changes nothing for the throttle. */
void ThrottleStatusBegan(ControlLoop *loop);
void ThrottleStatusEnded(const ThrottleRecord *record);

/* The fine controller: its starting share, and its loop as a region that
 * sets the loop's exit. */
void StartFineControl(ControlLoop *loop);
void RunFineControl(void *context);

/* Fine control's duty cycles: about FINE_CYCLE_MS each, never a run pause
 * planned under FINE_SHORTEST_RUN_MS (longer suspend pauses instead), and
 * a control period of FINE_PERIOD_MS. Shares are millionths of a cycle. */
#define FINE_CYCLE_MS 100u
#define FINE_SHORTEST_RUN_MS 1u
#define FINE_PERIOD_MS 2000u
#define FULL_RUN_SHARE 1000000u
#define MIN_RUN_SHARE 100u    /* cycles of 10 s: 1 ms running, the rest suspended */

/* The share that brings a target with that load while running free down
 * to the target; a full share when the load is not above it. */
uint32_t StartingRunShare(uint32_t targetHundredths, uint32_t loadHundredths);
/* The share that brings a target that used cpu100ns while it ran ran100ns
 * down to the target on that many processors; a full share when it used
 * nothing. Against the last share this is a move in proportion to the
 * error: share * target / load is share + share * (target - load) / load. */
uint32_t RunShareForDemand(uint32_t targetHundredths, uint32_t processors, uint64_t ran100ns,
                           uint64_t cpu100ns);
/* Whether a period in which the target used cpu100ns while it ran ran100ns
 * disagrees with the demand of the history by more than the readings'
 * resolution: the demand changed. */
bool DemandChanged(uint64_t cpu100ns, uint64_t ran100ns, uint64_t historyCpu100ns,
                   uint64_t historyRan100ns);
/* The history of a target's demand before its first period: what
 * detection saw, weighed as a figure that may be a whole point off. */
void SeedDemandHistory(uint32_t loadHundredths, uint32_t processors, uint64_t *historyUsed100ns,
                       uint64_t *historyRan100ns);
/* Adds a period to the history of a target's demand, which starts again
 * with the period when the demand changed (then true) and forgets its
 * oldest part beyond a bounded length. */
bool AddToDemandHistory(uint64_t used100ns, uint64_t ran100ns, uint64_t *historyUsed100ns,
                        uint64_t *historyRan100ns);
/* Whether a target that showed loadHundredths while it ran ran100ns of a
 * period of span100ns would use less than its target running free. */
/* Adds a period of span100ns that used used100ns to the shortfall, kept
 * within one period's target CPU time, and returns the target the next
 * period aims at: its own, moved by half of what the shortfall exceeds a
 * reading's step, so that the load over many periods meets the target. */
uint32_t MakeUpTarget(uint32_t targetHundredths, uint32_t processors, uint64_t span100ns,
                      uint64_t used100ns, int64_t *shortfall100ns);
bool DemandUnderTarget(uint32_t loadHundredths, uint64_t ran100ns, uint64_t span100ns,
                       uint32_t targetHundredths);
/* The pauses of the next duty cycle of a period that so far lasted
 * elapsed100ns and ran the target ran100ns of it. */
void PlanFineDutyCycle(uint32_t shareMillionths, uint64_t ran100ns, uint64_t elapsed100ns,
                       uint32_t *suspendMs, uint32_t *runMs);

/* Called by a control loop after each control period, with the period's
 * target and measured load in hundredths of a percent of the machine;
 * never while the target is suspended. */
void ControlPeriodEnded(const ControlLoop *loop, uint32_t targetHundredths, uint32_t loadHundredths);

#endif
