/*
 * Holds that give way when no one needs the processors (HoldWhenBusyPct,
 * under fine control): the machine's load over the last control period,
 * as the monitor's quick look read it, with each held thread counted at
 * its demand rather than at what it was let use. Below the setting no hold
 * begins, and held threads stop pausing until the load is back at it; a
 * hold that yields stays the same hold (busy_gate.cpp).
 */
#ifndef LARKSPIRE_BUSY_GATE_H
#define LARKSPIRE_BUSY_GATE_H

#include "throttle/throttle.h"

#include <stdint.h>

/* Whether holds may pause their threads, and new ones begin: always where
 * the gate is 0 (not set) or the machine's load is not known (-1);
 * otherwise while the load with the held threads' hidden demand added is
 * at or above the gate. Hundredths of the whole machine. */
bool MachineBusyEnough(int32_t machineBusyHundredths, uint32_t heldHiddenHundredths,
                       uint32_t gateHundredths);

/* The monitor's figure of the last control period; -1: none. */
void PublishMachineBusy(int32_t busyHundredths);
/* A hold's demand that its pauses keep off the machine's load, as a change
 * of what that hold added before (hundredths; any thread). */
void AddHeldHiddenDemand(int32_t changeHundredths);
/* MachineBusyEnough over the published figures and the setting. */
bool HoldsAreWanted(void);
/* Back to no figure and no hidden demand (tests). */
void ResetBusyGate(void);

/* " yielding=M:SS" with the hold's time yielding where HoldWhenBusyPct is
 * set, "" otherwise: after the rule's words in the Status value and the
 * end event. */
void FormatYielding(const ThrottleRecord *record, char *text, size_t textBytes);

#endif
