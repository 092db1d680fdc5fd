/* A simulated process's image path, and the Windows folder. */
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim.h"

#include <cstring>

static std::string windowsDirectory = "C:\\Windows";

void SimMachineImagePathReset() { windowsDirectory = "C:\\Windows"; }

void SimSetProcessImagePath(uint32_t processId, const std::string &path)
{
    auto process = SimMachineLiveProcess(processId);
    if (!process)
        SimPanic("SimSetProcessImagePath: no running process " + std::to_string(processId));
    process->imagePath = path;
}

void SimSetSystemWindowsDirectory(const std::string &path) { windowsDirectory = path; }

uint32_t SimImagePathQueries(uint32_t processId)
{
    auto process = SimMachineLiveProcess(processId);
    return process ? process->imagePathQueries : 0;
}

uint32_t OsQueryProcessImagePath(uint32_t processId, char *path, uint32_t bytes)
{
    SimCallTarget called;
    called.processId = processId;
    if (SimEnterOn(SIM_OP_QUERY_PROCESS_IMAGE_PATH, called))
        return 0;
    auto process = SimMachineLiveProcess(processId);
    if (!process) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    process->imagePathQueries++;
    if (process->imagePath.empty()) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (process->imagePath.size() >= bytes) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(path, process->imagePath.c_str(), process->imagePath.size() + 1);
    return (uint32_t)process->imagePath.size();
}

uint32_t OsGetSystemWindowsDirectory(char *path, uint32_t bytes)
{
    if (SimEnter(SIM_OP_GET_SYSTEM_WINDOWS_DIRECTORY))
        return 0;
    if (windowsDirectory.size() >= bytes)
        return 0;
    memcpy(path, windowsDirectory.c_str(), windowsDirectory.size() + 1);
    return (uint32_t)windowsDirectory.size();
}
