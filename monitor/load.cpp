/*
 * Load estimates from two CPU samples: the share of the processor time the
 * machine offered in between (a stamp difference) that the target used.
 */
#include "monitor/monitor_internal.h"
#include "service/service.h"

struct Estimate {
    uint32_t stampDelta;
    uint64_t before;
    uint64_t after;
    int32_t load;
};

static void ComputeLoad(void *context)
{
    Estimate *estimate = (Estimate *)context;
    /* Larger minus smaller: a process id taken over by a new process between
     * the samples gives a smaller second sample. */
    uint64_t larger = estimate->before > estimate->after ? estimate->before : estimate->after;
    uint64_t smaller = estimate->before > estimate->after ? estimate->after : estimate->before;
    /* 32-bit arithmetic from here on, wrapping like the stamps do. */
    uint32_t difference = (uint32_t)(larger - smaller);
    uint32_t quotient = (difference * 100u) / estimate->stampDelta;
    /* The absolute value of the quotient read as signed, taken without
     * overflowing at its most negative value. */
    uint32_t magnitude = (quotient & 0x80000000u) ? 0u - quotient : quotient;
    if (magnitude > 100) {
        magnitude = 100;
        LogCatalogueEvent(EV_ESTIMATE_BAD_VALUES);
    }
    estimate->load = (int32_t)magnitude;
}

int32_t EstimateLoad(uint32_t stampDelta, uint64_t before, uint64_t after)
{
    if (stampDelta == 0)
        return 0;
    Estimate estimate = {stampDelta, before, after, 0};
    if (!RunGuarded(ComputeLoad, &estimate, EV_ESTIMATE_EXCEPTION))
        return 0;
    return estimate.load;
}

int32_t MeasureLoad(SampleKind kind, uintptr_t target, uint32_t intervalMs)
{
    uint32_t stampBefore, stampAfter;
    uint64_t before = SampleCpuTime(kind, target, &stampBefore);
    if (before == 0)
        return 0;
    OsSleep(intervalMs);
    uint64_t after = SampleCpuTime(kind, target, &stampAfter);
    if (after == 0)
        return 0;
    return EstimateLoad(stampAfter - stampBefore, before, after);
}
