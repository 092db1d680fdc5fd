/*
 * Launching throttles and the bookkeeping a launch raises: the marker of
 * a held thread, the count of its process's throttles.
 */
#ifndef LARKSPIRE_LAUNCH_H
#define LARKSPIRE_LAUNCH_H

#include "throttle/throttle.h"

#include <stdint.h>

#define MARKER_NAME_BYTES 64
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

/* A thread with a marker is held by a throttle already. */
bool HasThrottleMarker(uint32_t threadId);
/* The process's live throttles as a divisor of a budget: a count of 0
 * divides like a count of 1. */
uint32_t ThrottleShareDivisor(uint32_t processId);

/* Raises the count, adds the marker and starts a throttle thread on a copy
 * of the working record, which names the controller in use. A launch that
 * cannot complete is undone. */
void LaunchThrottle(const ThrottleRecord *working, LaunchState *launch);
/* Takes back whatever the launch recorded in state had done; idempotent. */
void UndoLaunch(LaunchState *launch);

#endif
