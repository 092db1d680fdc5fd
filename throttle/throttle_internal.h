/*
 * What the throttler's files share with each other; the rest of the service
 * uses throttle.h.
 */
#ifndef LARKSPIRE_THROTTLE_INTERNAL_H
#define LARKSPIRE_THROTTLE_INTERNAL_H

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

/* Composes and runs an overload command for a throttle: the start command
 * without, the stop command with the throttled time. Nothing happens for an
 * empty action or a name that fails the name check; a command line that does
 * not fit its buffer is reported and not run. */
void RunStartCommand(const ThrottleRecord *record);
void RunStopCommand(const ThrottleRecord *record);

#endif
