/*
 * Measurement noise of the simulated machine: CPU times, ticks and the
 * precise clock reported in steps as coarse as a test asks, so that a
 * controller meets the truncation a real system's readings carry.
 */
#include "platform/sim/sim_machine.h"

static uint32_t cpuQuantum100ns;
static uint32_t tickQuantumMs;
static uint32_t clockQuantum100ns;
static uint32_t threadCallCost100ns;

static uint64_t RoundDown(uint64_t value, uint32_t quantum)
{
    return quantum == 0 ? value : value - value % quantum;
}

void SimMachineMeasurementReset()
{
    cpuQuantum100ns = 0;
    tickQuantumMs = 0;
    clockQuantum100ns = 0;
    threadCallCost100ns = 0;
}

void SimSetCpuTimeQuantum(uint32_t quantum100ns) { cpuQuantum100ns = quantum100ns; }
void SimSetTickQuantum(uint32_t quantumMs) { tickQuantumMs = quantumMs; }
void SimSetPreciseClockQuantum(uint32_t quantum100ns) { clockQuantum100ns = quantum100ns; }
void SimSetThreadCallCost(uint32_t cost100ns) { threadCallCost100ns = cost100ns; }
uint32_t SimMachineThreadCallCost100ns() { return threadCallCost100ns; }

uint64_t SimMachineReportedCpu100ns(uint64_t cpu100ns) { return RoundDown(cpu100ns, cpuQuantum100ns); }
uint64_t SimMachineReportedTickMs(uint64_t nowMs) { return RoundDown(nowMs, tickQuantumMs); }
uint64_t SimMachineReportedClock100ns(uint64_t clock100ns)
{
    return RoundDown(clock100ns, clockQuantum100ns);
}
