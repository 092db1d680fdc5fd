/* Which of the product's thread entries is which role, for faults aimed at
 * a thread (programs without the throttler: they have no throttle threads). */
#include "monitor/monitor.h"
#include "tests/native/thread_roles.h"

void NameThreadRoles() { SimSetRoleEntry(SIM_ROLE_MONITOR, MonitorThreadEntry); }
