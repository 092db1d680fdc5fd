/*
 * The simulated machine's image paths and system folders, and the shared
 * locks its threads take.
 */
#include "platform/sim/sim_machine.h"

#include <cstring>

static bool CopyOut(const std::string &text, char *path, uint32_t pathBytes)
{
    if (text.size() + 1 > pathBytes) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    memcpy(path, text.c_str(), text.size() + 1);
    return true;
}

bool OsQueryProcessImagePath(uint32_t processId, char *path, uint32_t pathBytes)
{
    SimCallTarget called;
    called.processId = processId;
    if (SimEnterOn(SIM_OP_QUERY_PROCESS_IMAGE_PATH, called))
        return false;
    auto process = SimMachineLiveProcess(processId);
    if (!process) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (SimMachineProcessRefused(processId)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return false;
    }
    std::string full = process->imagePath.empty() ? "C:\\Program Files\\Apps\\" + process->image
                                                  : process->imagePath;
    return CopyOut(full, path, pathBytes);
}

bool OsGetSystemFolder(OsSystemFolder folder, char *path, uint32_t pathBytes)
{
    if (SimEnter(SIM_OP_GET_SYSTEM_FOLDER))
        return false;
    static const char *const folders[] = {"C:\\Windows", "C:\\Windows\\system32",
                                          "C:\\Windows\\SysWOW64"};
    return CopyOut(folders[folder], path, pathBytes);
}

void SimSetProcessImagePath(uint32_t processId, const std::string &path)
{
    SimMachineLiveProcess(processId)->imagePath = path;
}

void SimSetThreadLockShare(uint32_t threadId, uint32_t lockedPpm)
{
    SimMachineLiveThread(threadId)->lockedPpm = lockedPpm;
}

void SimSetLoaderLockOwner(uint32_t processId, uint32_t threadId)
{
    SimMachineLiveProcess(processId)->loaderLockOwner = threadId;
}

bool SimMachineInsideSharedLock(SimMachineThread &thread)
{
    auto process = SimMachineLiveProcess(thread.processId);
    if (process && process->loaderLockOwner == thread.threadId)
        return true;
    return SimMachineThreadCpuNs(thread) % 1000000u < (uint64_t)thread.lockedPpm;
}

bool SimThreadInsideSharedLock(uint32_t threadId)
{
    return SimMachineInsideSharedLock(*SimMachineLiveThread(threadId));
}
