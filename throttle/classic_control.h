/*
 * The classic controller's loop, for the records that run it: its own, and
 * the one that also writes the throttle events (classic_throttle_events.cpp).
 */
#ifndef LARKSPIRE_CLASSIC_CONTROL_H
#define LARKSPIRE_CLASSIC_CONTROL_H

#include "throttle/control_loop.h"

#include <stdint.h>

/* Runs the classic loop of a throttle until it sets the exit; false when
 * its region did not run to its end. */
bool RunClassicControl(ControlLoop *loop);
/* The target of the throttle's first control period, whole percent as
 * hundredths: the application's threshold shared among its live throttles. */
uint32_t ClassicFirstTargetHundredths(const ThrottleRecord *record);

#endif
