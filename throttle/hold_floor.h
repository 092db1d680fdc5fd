/*
 * The floor of a hold under fine control: the least a target can be held
 * to when even the shortest run the platform gives, between pauses of
 * MaxPauseMs, lets it use more than its target.
 */
#ifndef LARKSPIRE_HOLD_FLOOR_H
#define LARKSPIRE_HOLD_FLOOR_H

#include "throttle/control_loop.h"

#include <stdint.h>

/* After a control period set the share of the coming cycles: when that
 * share lies below the floor, notes in the hold that the throttle reached
 * it, with the floor in hundredths of the machine for the target's demand
 * (used over ran, of one processor); the first time, with event 1891. */
void NoteHoldFloor(ControlLoop *loop, uint32_t shareMillionths, uint64_t used100ns,
                   uint64_t ran100ns, uint32_t targetHundredths);

#endif
