/* Terminal Services sessions of the simulated processes. */
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_machine.h"

// Keeps the session id in the live process's own record. For an id with no live process the setter
// panics, while the query returns 0 with OS_ERROR_INVALID_PARAMETER and leaves *sessionId
// untouched.
void SimSetProcessSession(uint32_t processId, uint32_t sessionId)
{
    auto process = SimMachineLiveProcess(processId);
    if (!process)
        SimPanic("SimSetProcessSession: no running process " + std::to_string(processId));
    process->sessionId = sessionId;
}

int OsProcessIdToSessionId(uint32_t processId, uint32_t *sessionId)
{
    if (SimEnter(SIM_OP_PROCESS_ID_TO_SESSION_ID))
        return 0;
    auto process = SimMachineLiveProcess(processId);
    if (!process) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    *sessionId = process->sessionId;
    return 1;
}
