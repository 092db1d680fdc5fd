/* The fixture of the reliability runs: the whole service on a machine set
 * up from scratch, with what the runs check afterwards. */
#ifndef LARKSPIRE_TEST_RELIABILITY_FIXTURE_H
#define LARKSPIRE_TEST_RELIABILITY_FIXTURE_H

#include "config/config.h"
#include "monitor/monitor.h"
#include "throttle/throttle.h"
#include "tests/native/sim_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

/* Text stored with its terminator, as an administrator's tool does. */
inline void SetParameter(const char *name, const std::string &text)
{
    SimRegSetValue(PARAMETERS_KEY_PATH, name, OS_REG_SZ, text + '\0');
}

inline std::vector<std::string> WithPrefix(const std::vector<std::string> &lines, const char *prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

/* The service's markers and count variables: empty when no throttle is live. */
inline std::vector<std::string> Markers() { return WithPrefix(SimAtomNames(), "CRID-"); }
inline std::vector<std::string> CountVariables() { return WithPrefix(SimEnvironment(), "PID-"); }

/* A statistics total; false when the value is missing or not 4 bytes. */
inline bool ReadStatistic(const char *keyPath, const std::string &image, uint32_t *value)
{
    uint32_t type;
    std::string bytes;
    if (!SimRegGetValue(keyPath, image, &type, &bytes) || type != OS_REG_DWORD ||
        bytes.size() != 4)
        return false;
    memcpy(value, bytes.data(), 4);
    return true;
}

/* One overload command as the service started it:
 * "<action> <image> <load>% PID=<p> TID=<t> <user>[ Time=<m>:<ss>]". */
struct OverloadCommand {
    std::string action;
    std::string image;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    bool hasTime = false;
    uint32_t seconds = 0;
    uint64_t timeMs = 0;
};

inline bool ParseOverloadCommand(const SimStartedProcess &started, OverloadCommand *command)
{
    char action[64], image[264];
    int load;
    unsigned processId, threadId;
    int consumed = 0;
    if (sscanf(started.commandLine.c_str(), "%63s %263s %d%% PID=%u TID=%u %n", action, image,
               &load, &processId, &threadId, &consumed) != 5 ||
        consumed == 0)
        return false;
    command->action = action;
    command->image = image;
    command->processId = processId;
    command->threadId = threadId;
    command->timeMs = started.timeMs;
    const char *time = strstr(started.commandLine.c_str() + consumed, "Time=");
    unsigned minutes, seconds;
    command->hasTime = time && sscanf(time, "Time=%u:%u", &minutes, &seconds) == 2;
    command->seconds = command->hasTime ? minutes * 60 + seconds : 0;
    return true;
}

/* A machine with the default configuration, a sampling period of 10 s and
 * the given processors, waiting for the service to be run on it. */
class ReliabilityTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ResetMonitorState();
        ResetWatches();
    }

    void TearDown() override
    {
        SimShutdown();
        ResetMonitorState();
        ResetWatches();
        /* The count outlives the service's threads when a run was cut short. */
        while (LiveThrottleCount() > 0)
            LowerLiveThrottles();
    }

    static void InstallService(uint32_t processors)
    {
        SimSetProcessorCount(processors);
        WriteDefaultConfiguration();
        SetParameter("MainSampleTime", "10");
    }

    /* Runs the program as the service control manager starts it, until it ends. */
    static int RunServiceProgram()
    {
        SimSetStartedAsService(true);
        return SimRunProgram(ProgramMain, {});
    }
};

#endif
