/*
 * The integral step of the fine loop: what the periods since the demand
 * last changed fell short of the target (MakeUpTarget's shortfall) moves
 * the next period's aim, except while the run share is pinned at a bound
 * that the error pushes against. A target whose share is already full
 * cannot be given more by a larger aim, nor one at the smallest share be
 * held harder: counting those periods would wind the shortfall up, to be
 * paid back as an overshoot once the share came off its bound.
 */
#include "base/base.h"
#include "throttle/fine_arithmetic.h"

uint32_t IntegralStepTarget(uint32_t targetHundredths, uint32_t processors, uint64_t span100ns,
                            uint64_t used100ns, uint32_t shareMillionths, int64_t *shortfall100ns)
{
    uint64_t wanted = (uint64_t)targetHundredths * processors * span100ns / WHOLE_MACHINE_HUNDREDTHS;
    bool pinnedFull = shareMillionths >= FULL_RUN_SHARE && used100ns < wanted;
    bool pinnedLeast = shareMillionths <= MIN_RUN_SHARE && used100ns > wanted;
    /* Pinned, the period counts as though it had met its target. */
    if (pinnedFull || pinnedLeast)
        return MakeUpTarget(targetHundredths, processors, span100ns, wanted, shortfall100ns);
    return MakeUpTarget(targetHundredths, processors, span100ns, used100ns, shortfall100ns);
}
