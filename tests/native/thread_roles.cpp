/* Which of the product's thread entries is which role, for faults aimed at
 * a thread (programs with the throttler). */
#include "monitor/monitor.h"
#include "tests/native/thread_roles.h"
#include "throttle/throttle.h"

static uint32_t ThrottleTarget(void *record)
{
    return ((ThrottleRecord *)record)->threadEntry.th32ThreadID;
}

void NameThreadRoles()
{
    SimSetRoleEntry(SIM_ROLE_MONITOR, MonitorThreadEntry);
    SimSetRoleEntry(SIM_ROLE_THROTTLE, ThrottleThreadMain, ThrottleTarget);
}
