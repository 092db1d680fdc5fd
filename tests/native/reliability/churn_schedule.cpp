/*
 * The seeded churn's choices: from one seed, the controller, the settings,
 * the workload and a schedule of faults and kills aimed at the throttles,
 * so that a failing run is replayed from its seed alone.
 */
#include "tests/native/reliability/churn.h"

#include <algorithm>
#include <cstdio>

namespace {

const uint64_t MINUTE_MS = 60 * 1000;
const uint64_t HOUR_MS = 60 * MINUTE_MS;

/* splitmix64 again, on a stream of its own: the choices don't move the
 * workload's draws. */
struct Chooser {
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
    template <typename T, size_t N> T OneOf(const T (&choices)[N]) { return choices[Next() % N]; }
};

/* The calls of a throttle's duty cycle: a failure or a fault there ends
 * the throttle (a failed resumption leaves its target to the ledger). A
 * death in a resumption or in a pause (a wait) mostly leaves a suspension
 * for the next start to release, so those are drawn more often. */
const SimOp FAILING_OPS[] = {SIM_OP_SUSPEND_THREAD, SIM_OP_RESUME_THREAD, SIM_OP_OPEN_THREAD};
const SimOp FAULTING_OPS[] = {SIM_OP_SUSPEND_THREAD, SIM_OP_RESUME_THREAD, SIM_OP_SLEEP,
                              SIM_OP_WAIT};
const SimOp KILLING_OPS[] = {SIM_OP_RESUME_THREAD, SIM_OP_RESUME_THREAD, SIM_OP_WAIT,
                             SIM_OP_SUSPEND_THREAD};

} // namespace

ChurnPlan ChooseChurnPlan(uint64_t seed, uint32_t hours, uint32_t processors)
{
    Chooser choose{seed ^ 0x5DEECE66Dull};
    ChurnPlan plan;
    plan.seed = seed;
    plan.hours = hours;
    plan.processors = processors;
    plan.spinPercent = (uint32_t)choose.Between(5, 20);
    plan.tickAtStart = 0xFFFFFFFFu - (uint32_t)(choose.Between(0, hours * 60u) * MINUTE_MS);
    plan.fineControl = choose.Next() % 2 == 0;
    const uint32_t thresholds[] = {0, 10, 20, 30};
    const uint32_t samples[] = {5, 10, 20};
    plan.thresholdPct = choose.OneOf(thresholds);
    plan.sampleSeconds = choose.OneOf(samples);

    /* About one fault or failure every two hours, one kill a day; none in
     * the first or the last ten minutes. */
    uint64_t firstMs = 10 * MINUTE_MS, lastMs = hours * HOUR_MS - 10 * MINUTE_MS;
    if (lastMs <= firstMs)
        return plan;
    uint32_t failures = (uint32_t)choose.Between(0, hours / 2 + 1);
    uint32_t kills = (uint32_t)choose.Between(hours >= 12 ? 1 : 0, hours / 24 + 1);
    for (uint32_t i = 0; i < failures + kills; i++) {
        ChurnFault fault;
        fault.atMs = choose.Between(firstMs, lastMs);
        fault.nth = (uint32_t)choose.Between(1, 20);
        if (i >= failures) {
            fault.kind = ChurnFault::KILL;
            fault.op = choose.OneOf(KILLING_OPS);
        } else if (choose.Next() % 2) {
            fault.kind = ChurnFault::FAILURE;
            fault.op = choose.OneOf(FAILING_OPS);
        } else {
            fault.kind = ChurnFault::FAULT;
            fault.op = choose.OneOf(FAULTING_OPS);
        }
        plan.faults.push_back(fault);
    }
    std::sort(plan.faults.begin(), plan.faults.end(),
              [](const ChurnFault &a, const ChurnFault &b) { return a.atMs < b.atMs; });
    return plan;
}

std::string DescribeChurnPlan(const ChurnPlan &plan)
{
    uint32_t kills = 0;
    for (const ChurnFault &fault : plan.faults)
        kills += fault.kind == ChurnFault::KILL;
    char text[160];
    snprintf(text, sizeof text, "%s, threshold %s%s, sampling %u s, spinning %u %%, %zu faults, %u kills",
             plan.fineControl ? "fine" : "classic",
             plan.thresholdPct ? std::to_string(plan.thresholdPct).c_str() : "default",
             plan.thresholdPct ? " %" : "", plan.sampleSeconds, plan.spinPercent,
             plan.faults.size() - kills, kills);
    return text;
}
