/* Stands in for the throttler's detection: records what the scan hands it. */
#ifndef LARKSPIRE_TEST_DETECTION_RECORDER_H
#define LARKSPIRE_TEST_DETECTION_RECORDER_H

#include <stdint.h>
#include <string>
#include <vector>

struct DetectionCall {
    uint32_t processId;
    std::string image;
    uint32_t threshold;
    uint64_t atMs;                 /* virtual time of the call */
    uint32_t sessionId;            /* fine control's only */
};

extern std::vector<DetectionCall> DetectionCalls;
/* When set, the next detection raises a platform fault after recording. */
extern bool DetectionFaultsNext;

/* One call of fine control's detection: the processes it was handed. */
struct FineDetectionCall {
    std::vector<DetectionCall> processes;  /* thresholds in hundredths */
    uint64_t atMs;
};
extern std::vector<FineDetectionCall> FineDetectionCalls;

void ResetDetectionRecorder();
/* Puts the recorder in place of the chosen controller's detection; called
 * after every load of the settings. */
void RecordDetections();

#endif
