/* The roles of the product's threads, for faults aimed at a thread. */
#ifndef LARKSPIRE_TEST_THREAD_ROLES_H
#define LARKSPIRE_TEST_THREAD_ROLES_H

#include "platform/sim/sim.h"

/* Tells the simulation the product's thread entries (thread_roles.cpp, or
 * thread_roles_core.cpp in programs without the throttler). Once is
 * enough: SimReset keeps them. */
void NameThreadRoles();

/* The calls a throttle makes on its target through its control handle, and
 * the opening of it: the only handle a throttle asks to suspend with. The
 * throttle of targetThreadId, or with 0 any throttle. */
inline SimFaultScope ThrottleControlOf(uint32_t targetThreadId)
{
    SimFaultScope scope = SimInThrottleOf(targetThreadId);
    scope.accessBits = OS_THREAD_SUSPEND_RESUME;
    return scope;
}

#endif
