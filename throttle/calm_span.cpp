#include "throttle/calm_span.h"
#include "throttle/fine_arithmetic.h"

/* The difference of two readings is short of the CPU time used by up to a
 * step: a thread busy through two steps' run always reads at least one. */
#define CALM_SPAN_RUN_100NS (2u * CPU_READING_STEP_100NS)

bool CalmSpanReady(CalmSpan *span, const CpuReading *first, const CpuReading *last,
                   uint64_t ran100ns, CalmFigures *figures)
{
    if (!span->open) {
        span->first = *first;
        span->ran100ns = 0;
        span->open = true;
    }
    span->ran100ns += ran100ns;
    if (span->ran100ns < CALM_SPAN_RUN_100NS)
        return false;
    int32_t load = EstimateLoadHundredths(&span->first, last);
    figures->loadHundredths = load > 0 ? (uint32_t)load : 0u;
    figures->ran100ns = span->ran100ns;
    figures->span100ns = last->clock100ns - span->first.clock100ns;
    span->open = false;
    return true;
}
