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

#endif
