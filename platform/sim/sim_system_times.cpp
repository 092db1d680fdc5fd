/*
 * The machine's times as GetSystemTimes gives them: every processor's time
 * since virtual time 0, busy for what the simulated threads consumed (a
 * quarter of it in kernel mode, as their own times report it) and idle for
 * the rest. Threads whose demands add up to more than the machine fill it
 * between two calls, and no more.
 */
#include "platform/sim/sim_machine.h"

static bool systemTimesAvailable = true;
/* What the last call reported, and the threads' own sum then. */
static uint64_t reportedWhole100ns, reportedBusy100ns, threadsBusy100ns;

void SimSetSystemTimesAvailable(bool available) { systemTimesAvailable = available; }

void SimMachineSystemTimesReset()
{
    systemTimesAvailable = true;
    reportedWhole100ns = reportedBusy100ns = threadsBusy100ns = 0;
}

int OsGetSystemTimes(uint64_t *idle100ns, uint64_t *kernel100ns, uint64_t *user100ns)
{
    if (SimEnter(SIM_OP_GET_SYSTEM_TIMES))
        return 0;
    if (!systemTimesAvailable) {
        OsSetLastError(OS_ERROR_PROC_NOT_FOUND);
        return 0;
    }
    uint64_t whole100ns = SimNowMs() * 10000u * OsGetProcessorCount();
    uint64_t threads100ns = SimMachineAllThreadsCpuNs() / 100u;
    uint64_t room100ns = whole100ns > reportedWhole100ns ? whole100ns - reportedWhole100ns : 0;
    uint64_t used100ns = threads100ns - threadsBusy100ns;
    reportedBusy100ns += used100ns < room100ns ? used100ns : room100ns;
    if (reportedBusy100ns > whole100ns)
        reportedBusy100ns = whole100ns;
    reportedWhole100ns = whole100ns;
    threadsBusy100ns = threads100ns;
    uint64_t busy100ns = reportedBusy100ns;
    uint64_t busyKernel100ns = busy100ns / 4;
    *idle100ns = whole100ns - busy100ns;
    *kernel100ns = *idle100ns + busyKernel100ns;
    *user100ns = busy100ns - busyKernel100ns;
    return 1;
}
