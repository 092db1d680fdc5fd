#include "tests/native/monitor/detection_recorder.h"

#include "monitor/monitor.h"
#include "platform/sim/sim.h"

std::vector<DetectionCall> DetectionCalls;
bool DetectionFaultsNext;

void ResetDetectionRecorder()
{
    DetectionCalls.clear();
    DetectionFaultsNext = false;
}

bool DetectRunawayThreads(const OsProcessEntry *processEntry, uint32_t appThreshold)
{
    DetectionCalls.push_back(
        {processEntry->th32ProcessID, processEntry->szExeFile, appThreshold, SimNowMs()});
    if (DetectionFaultsNext) {
        DetectionFaultsNext = false;
        /* A fault raised by a platform call made during detection. */
        SimArmFault(SIM_OP_GET_TICK_COUNT, 1);
        OsGetTickCount();
    }
    return false;
}
