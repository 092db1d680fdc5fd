/* The fixture of the monitor's tests: a freshly installed configuration,
 * its settings loaded and the exclusion list in place. */
#ifndef LARKSPIRE_TEST_MONITOR_FIXTURE_H
#define LARKSPIRE_TEST_MONITOR_FIXTURE_H

#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "release/release.h"
#include "tests/native/monitor/detection_recorder.h"
#include "tests/native/sim_fixture.h"

/* A process of one thread whose demand is in thousandths of a processor. */
inline void AddBusyProcess(uint32_t processId, const char *image, uint32_t demandPermille)
{
    SimAddProcess(processId, image, "alice", "DESK");
    SimAddThread(processId, processId + 1, demandPermille);
}

class MonitorTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ResetMonitorState();
        ResetDetectionRecorder();
        WriteDefaultConfiguration();
        LoadSettings();
        RecordDetections();
        LoadExclusions();
    }

    /* Text stored with its terminator, as an administrator's tool does, so
     * that one-character texts count too. */
    static void SetText(const char *path, const char *name, const char *text)
    {
        SimRegSetValue(path, name, OS_REG_SZ, std::string(text) + '\0');
    }

    /* Sets a setting in Parameters and loads the settings again. */
    static void Configure(const char *name, const char *text)
    {
        SetText(PARAMETERS_KEY_PATH, name, text);
        LoadSettings();
        RecordDetections();
    }

    static void UseProcessors(uint32_t count)
    {
        SimSetProcessorCount(count);
        LoadSettings();
        RecordDetections();
    }

    static void SetApplicationThreshold(const char *image, const char *text)
    {
        SetText(APPLICATIONS_KEY_PATH, image, text);
    }

    static std::vector<uint32_t> DetectedIds()
    {
        std::vector<uint32_t> ids;
        for (const DetectionCall &call : DetectionCalls)
            ids.push_back(call.processId);
        return ids;
    }
};

#endif
