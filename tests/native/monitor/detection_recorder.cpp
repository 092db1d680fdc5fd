#include "tests/native/monitor/detection_recorder.h"

#include "monitor/monitor.h"
#include "platform/sim/sim.h"

std::vector<DetectionCall> DetectionCalls;
bool DetectionFaultsNext;
std::vector<FineDetectionCall> FineDetectionCalls;

void ResetDetectionRecorder()
{
    DetectionCalls.clear();
    FineDetectionCalls.clear();
    DetectionFaultsNext = false;
}

bool DetectRunawayThreads(const OsProcessEntry *processEntry, uint32_t appThreshold)
{
    DetectionCalls.push_back(
        {processEntry->th32ProcessID, processEntry->szExeFile, appThreshold, SimNowMs(), 0});
    if (DetectionFaultsNext) {
        DetectionFaultsNext = false;
        /* A fault raised by a platform call made during detection. */
        SimArmFault(SIM_OP_GET_TICK_COUNT, 1);
        OsGetTickCount();
    }
    return false;
}

bool FineDetectRunawayThreads(const OverloadedProcess *processes, uint32_t count)
{
    FineDetectionCall call = {{}, SimNowMs()};
    for (uint32_t i = 0; i < count; i++)
        call.processes.push_back({processes[i].entry.th32ProcessID, processes[i].entry.szExeFile,
                                  processes[i].thresholdHundredths, SimNowMs(),
                                  processes[i].sessionId});
    FineDetectionCalls.push_back(call);
    return true;
}
