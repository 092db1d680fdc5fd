/*
 * What every control loop shares: the throttle's record, the hold of its
 * target and the way the loop ended, kept outside the loop's guarded region
 * (after a fault the clean-up must still know whether the target is held),
 * and the Status value it keeps. Each controller keeps its own state in a
 * record of its own.
 */
#ifndef LARKSPIRE_CONTROL_LOOP_H
#define LARKSPIRE_CONTROL_LOOP_H

#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/hold.h"
#include "throttle/throttle.h"

#include <stdint.h>

enum ThrottleExit {
    EXIT_NONE,
    EXIT_FIRST_SAMPLE_EMPTY,
    EXIT_SUSPEND_FAILED,
    EXIT_RESUME_FAILED,
    EXIT_STOP_REQUESTED,
    EXIT_LAST_SAMPLE_EMPTY,
    EXIT_CALM,
    EXIT_TARGET_ENDED,      /* a reading showed the target's exit time */
};

struct ControlLoop {
    ThrottleRecord *record;
    TargetHold hold;
    volatile int exit;
};

/* A duty cycle's split of a nominal 1000 ms between suspension and
 * running, as the Status value shows it. */
struct DutySplit {
    uint32_t suspendMs;
    uint32_t runMs;
};

/* Writes the throttle's first Status value with the loop's starting split,
 * then runs the loop's region over its state, with event 1310 for a fault:
 * false when the region did not run to its end. */
bool RunControlLoop(ControlLoop *loop, DutySplit starting, OsRegion run, void *state);

/* The throttle's own value under the Status key, named by its target's
 * thread id. Written when the control loop is about to start (without
 * figures), rewritten by ControlPeriodEnded, deleted when the throttle
 * ends. Each write runs in a silent guarded region of its own: a registry
 * that fails or faults changes nothing for the throttle. */
void ThrottleStatusBegan(const ControlLoop *loop, DutySplit split);
void ThrottleStatusEnded(const ThrottleRecord *record);
/* Called by a control loop after each control period, with its split, the
 * period's target and measured load in hundredths of a percent of the
 * machine; never while the target is suspended. Rewrites the Status value
 * and counts the period for the end event (FinePeriodReported). */
void ControlPeriodEnded(const ControlLoop *loop, DutySplit split, uint32_t targetHundredths,
                        uint32_t loadHundredths);

/* The target of a fine-resolution control period as it is now, in
 * hundredths (fine_control.cpp): the application's threshold shared among
 * its process's live throttles, never below 0.01 point. */
uint32_t PeriodTargetHundredths(const ThrottleRecord *record);

/* The first target of a fine-resolution loop, by the application's rule
 * (fine_control.cpp): the budget as it will be shared once every throttle
 * the same pass launched for the process is live. */
uint32_t StartingTargetHundredths(const ThrottleRecord *record);

/* What a fine-resolution control period ended with, in hundredths. */
struct FinePeriodFigures {
    uint32_t applicationTarget; /* the application's share alone */
    uint32_t target;            /* the lower of it and the session rule's */
    uint32_t load;              /* the target's load between the readings */
};
/* The end of a fine-resolution control period (fine control and
 * report-only): the targets as they are now, since throttles of the same
 * application or session may have begun or ended during the period, the
 * load between the period's first and last readings, then the Status value
 * with the split shown (which counts the period for the throttle's events). */
FinePeriodFigures EndFinePeriod(ControlLoop *loop, DutySplit shown, const CpuReading *first,
                                const CpuReading *last);

#endif
