/* What a throttle makes known at the end of each control period. */
#include "throttle/throttle_internal.h"

void ControlPeriodEnded(const ControlLoop *loop, uint32_t targetHundredths, uint32_t loadHundredths)
{
}
