/* Terminal Services sessions of the simulated processes. */
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_machine.h"

int OsProcessIdToSessionId(uint32_t processId, uint32_t *sessionId)
{
    SimCallTarget called;
    called.processId = processId;
    if (SimEnterOn(SIM_OP_PROCESS_ID_TO_SESSION_ID, called))
        return 0;
    auto process = SimMachineLiveProcess(processId);
    if (!process) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    *sessionId = process->sessionId;
    return 1;
}
