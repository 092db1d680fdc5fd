/*
 * The fine controller's throttle events: begun when its loop is about to
 * start, each control period's figures gathered, the loop's end noted
 * (faulted: its region did not run to its end), and ended once the
 * throttled time is known (through the record's throttleEnded).
 */
#ifndef LARKSPIRE_FINE_THROTTLE_EVENTS_H
#define LARKSPIRE_FINE_THROTTLE_EVENTS_H

#include "throttle/throttle.h"

#include <stdint.h>

void FineThrottleBegan(ThrottleRecord *record, uint32_t targetHundredths);
void FinePeriodReported(ThrottleRecord *record, uint32_t targetHundredths, uint32_t loadHundredths);
void FineLoopEnded(ThrottleRecord *record, int exit, bool faulted);
void FineThrottleEnded(const ThrottleRecord *record);
/* The same events of report-only's would-be throttles, which hold no one. */
void WouldHoldBegan(ThrottleRecord *record, uint32_t targetHundredths);
void WouldHoldEnded(const ThrottleRecord *record);

#endif
