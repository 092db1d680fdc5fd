#include "tests/native/monitor/detection_recorder.h"

#include "config/config.h"
#include "platform/sim/sim.h"
#include "throttle/controller.h"

std::vector<DetectionCall> DetectionCalls;
bool DetectionFaultsNext;
std::vector<FineDetectionCall> FineDetectionCalls;

void ResetDetectionRecorder()
{
    DetectionCalls.clear();
    FineDetectionCalls.clear();
    DetectionFaultsNext = false;
}

/* The classic pass hands one process at a time; its threshold is recorded
 * in whole percent. */
static bool RecordClassicDetection(const OverloadedProcess *processes, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        DetectionCalls.push_back({processes[i].entry.th32ProcessID, processes[i].entry.szExeFile,
                                  processes[i].thresholdHundredths / 100u, SimNowMs(), 0});
    if (DetectionFaultsNext) {
        DetectionFaultsNext = false;
        /* A fault raised by a platform call made during detection. */
        SimArmFaultIn(SimInRole(SIM_ROLE_MAIN), SIM_OP_GET_TICK_COUNT, 1);
        OsGetTickCount();
    }
    return false;
}

static bool RecordFineDetection(const OverloadedProcess *processes, uint32_t count)
{
    FineDetectionCall call = {{}, SimNowMs()};
    for (uint32_t i = 0; i < count; i++)
        call.processes.push_back({processes[i].entry.th32ProcessID, processes[i].entry.szExeFile,
                                  processes[i].thresholdHundredths, SimNowMs(),
                                  processes[i].sessionId});
    FineDetectionCalls.push_back(call);
    return true;
}

void RecordDetections()
{
    static Controller recording;
    const Controller *chosen = ServiceSettings.ChosenController;
    // Without this return, a second call would compare the copy with ControllerFine, find them
    // different and install the classic recorder over the fine one.
    if (chosen == &recording)
        return;
    recording = *chosen;
    recording.detect = chosen == &ControllerFine ? RecordFineDetection : RecordClassicDetection;
    ServiceSettings.ChosenController = &recording;
}
