/*
 * The span over which the fine loop judges whether a held thread is calm:
 * long enough for the thread to have run whole CPU-time steps. A thread
 * let run for less than a step reads as no CPU at all, so that a period of
 * short runs shows no demand whatever the thread would use.
 */
#ifndef LARKSPIRE_CALM_SPAN_H
#define LARKSPIRE_CALM_SPAN_H

#include "monitor/monitor.h"

#include <stdint.h>

struct CalmSpan {
    bool open;
    CpuReading first;           /* the first reading of its first period */
    uint64_t ran100ns;          /* what its periods let the target run */
};

/* What a span long enough to judge gave: its load, the time the target
 * ran in it and its length (the clock between its readings). */
struct CalmFigures {
    uint32_t loadHundredths;
    uint64_t ran100ns;
    uint64_t span100ns;
};

/* Adds a period, by its first and last readings and the time the target
 * ran in it. True, with the span's figures, once the target has run two
 * CPU-time steps since the span began; the next period then begins a new
 * span. A period that runs that long by itself is judged alone. */
bool CalmSpanReady(CalmSpan *span, const CpuReading *first, const CpuReading *last,
                   uint64_t ran100ns, CalmFigures *figures);

#endif
