/*
 * OsCloseHandle, for every kind of handle it closes: the kernel objects
 * (events, threads, processes, snapshots, tokens). Keys, service handles,
 * event sources, libraries and mappings have calls of their own.
 */
#include "platform/sim/sim_internal.h"

int OsCloseHandle(OsHandle handle)
{
    SimHandleKind opened = SimHandleKindOf(handle);
    SimCallTarget target = opened == SIM_HANDLE_THREAD    ? SimTargetOfThreadHandle(handle)
                           : opened == SIM_HANDLE_PROCESS ? SimTargetOfProcessHandle(handle)
                                                          : SimCallTarget();
    if (SimEnterOn(SIM_OP_CLOSE_HANDLE, target))
        return 0;
    if (handle == SIM_CURRENT_THREAD || handle == SIM_CURRENT_PROCESS)
        return 1;
    SimHandleKind kind = SimHandleKindOf(handle);
    switch (kind) {
    case SIM_HANDLE_EVENT:
    case SIM_HANDLE_OWN_THREAD:
    case SIM_HANDLE_THREAD:
    case SIM_HANDLE_PROCESS:
    case SIM_HANDLE_STARTED_PROCESS:
    case SIM_HANDLE_SNAPSHOT:
    case SIM_HANDLE_TOKEN:
    case SIM_HANDLE_FILE:
        SimHandleClose(handle, kind);
        return 1;
    default:
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
}
