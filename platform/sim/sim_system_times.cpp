/*
 * The machine's times as GetSystemTimes gives them: every processor's time
 * since virtual time 0, busy for what the simulated threads consumed (a
 * quarter of it in kernel mode, as their own times report it) and idle for
 * the rest. Threads whose demands add up to more than the machine fill it.
 */
#include "platform/sim/sim_machine.h"

static bool systemTimesAvailable = true;

void SimSetSystemTimesAvailable(bool available) { systemTimesAvailable = available; }

void SimMachineSystemTimesReset() { systemTimesAvailable = true; }

int OsGetSystemTimes(uint64_t *idle100ns, uint64_t *kernel100ns, uint64_t *user100ns)
{
    if (SimEnter(SIM_OP_GET_SYSTEM_TIMES))
        return 0;
    if (!systemTimesAvailable) {
        OsSetLastError(OS_ERROR_PROC_NOT_FOUND);
        return 0;
    }
    uint64_t whole100ns = SimNowMs() * 10000u * OsGetProcessorCount();
    uint64_t busy100ns = SimMachineAllThreadsCpuNs() / 100u;
    if (busy100ns > whole100ns)
        busy100ns = whole100ns;
    uint64_t busyKernel100ns = busy100ns / 4;
    *idle100ns = whole100ns - busy100ns;
    *kernel100ns = *idle100ns + busyKernel100ns;
    *user100ns = busy100ns - busyKernel100ns;
    return 1;
}
