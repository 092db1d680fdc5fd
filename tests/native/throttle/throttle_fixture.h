/* The fixture of the throttler's tests: a freshly installed configuration,
 * its settings loaded, the exclusion list in place and OpenThread resolved,
 * as the monitor thread leaves them before its first scan. */
#ifndef LARKSPIRE_TEST_THROTTLE_FIXTURE_H
#define LARKSPIRE_TEST_THROTTLE_FIXTURE_H

#include "config/config.h"
#include "monitor/monitor.h"
#include "tests/native/sim_fixture.h"
#include "throttle/throttle.h"

#include <cstring>
#include <string>
#include <vector>

class ThrottleTest : public SimTest {
protected:
    int baselineHandles = 0;

    void SetUp() override
    {
        SimTest::SetUp();
        StartMachine(2);
    }

    void TearDown() override
    {
        ReleaseThrottles();
        SimShutdown();
        ResetMonitorState();
        ResetWatches();
    }

    /* Settings a fixture wants in place before they are loaded. */
    virtual void Install() {}

    void StartMachine(uint32_t processors)
    {
        SimSetProcessorCount(processors);
        ResetMonitorState();
        ResetWatches();
        WriteDefaultConfiguration();
        Install();
        LoadSettings();
        LoadExclusions();
        ResolveOpenThread(true);
        baselineHandles = SimOpenHandleCount();
    }

    /* A fresh machine within one test, for a table of cases that each
     * need their own. */
    void RestartMachine(uint32_t processors)
    {
        ReleaseThrottles();
        SimShutdown();
        SimReset();
        ResetServiceHostState();
        StartMachine(processors);
    }

    /* Every throttle still running is released the way a stop releases it,
     * so that each frees its record before the machine goes away. */
    static void ReleaseThrottles()
    {
        StopRequested.store(1);
        WaitForThrottlesToEnd(60000);
        /* The count belongs to the service host, whose reset leaves it. */
        while (LiveThrottleCount() > 0)
            LowerLiveThrottles();
    }

    /* Text stored with its terminator, as an administrator's tool does. */
    static void SetText(const char *path, const char *name, const std::string &text)
    {
        SimRegSetValue(path, name, OS_REG_SZ, text + '\0');
    }

    static void Configure(const char *name, const std::string &text)
    {
        SetText(PARAMETERS_KEY_PATH, name, text);
        LoadSettings();
    }

    static void UseProcessors(uint32_t count)
    {
        SimSetProcessorCount(count);
        LoadSettings();
    }

    /* Waits in virtual time until no throttle is live; true when none is. */
    static bool WaitForThrottlesToEnd(uint32_t maximumMs)
    {
        for (uint32_t waitedMs = 0; LiveThrottleCount() > 0 && waitedMs < maximumMs;
             waitedMs += 100)
            OsSleep(100);
        return LiveThrottleCount() == 0;
    }

    static void SleepUntil(uint64_t atMs)
    {
        if (SimNowMs() < atMs)
            OsSleep((uint32_t)(atMs - SimNowMs()));
    }

    static OsProcessEntry ProcessEntry(uint32_t processId, const char *image)
    {
        OsProcessEntry entry;
        memset(&entry, 0, sizeof entry);
        entry.th32ProcessID = processId;
        strncpy(entry.szExeFile, image, sizeof entry.szExeFile - 1);
        return entry;
    }

    static bool Detect(uint32_t processId, const char *image, uint32_t appThreshold)
    {
        OverloadedProcess process = {ProcessEntry(processId, image), appThreshold * 100u};
        return DetectRunawayThreads(&process, 1);
    }

    static std::vector<std::string> Markers()
    {
        std::vector<std::string> markers;
        for (const std::string &name : SimAtomNames())
            if (name.rfind("CRID-", 0) == 0)
                markers.push_back(name);
        return markers;
    }

    static std::vector<std::string> CountVariables(const std::vector<std::string> &environment)
    {
        std::vector<std::string> counts;
        for (const std::string &line : environment)
            if (line.rfind("PID-", 0) == 0)
                counts.push_back(line);
        return counts;
    }

    static std::vector<std::string> CommandLines()
    {
        std::vector<std::string> lines;
        for (const SimStartedProcess &started : SimStartedProcesses())
            lines.push_back(started.commandLine);
        return lines;
    }

    /* The stop commands started so far, for fixtures whose stop command
     * is "release". */
    static std::vector<SimStartedProcess> StopCommands()
    {
        std::vector<SimStartedProcess> stops;
        for (const SimStartedProcess &started : SimStartedProcesses())
            if (started.commandLine.rfind("release ", 0) == 0)
                stops.push_back(started);
        return stops;
    }

    /* The launched throttle's thread, the only one the service started. */
    static SimThreadInfo ThrottleThread()
    {
        for (const SimThreadInfo &thread : SimThreads())
            if (thread.ownedByService && thread.name != "main")
                return thread;
        ADD_FAILURE() << "no throttle thread";
        return {};
    }

    /* Everything a throttle holds is given back once it has ended: for
     * fixtures that throttle thread 44 of app.exe (process 40, alice) with
     * the start command "notify" and the stop command "release". */
    void ExpectFullCleanUp(uint32_t elapsedSeconds)
    {
        EXPECT_TRUE(Markers().empty());
        EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
        EXPECT_TRUE(ThrottleThread().ended);
        char seconds[16];
        snprintf(seconds, sizeof seconds, "%u:%02u", elapsedSeconds / 60, elapsedSeconds % 60);
        EXPECT_EQ(CommandLines(),
                  (std::vector<std::string>{"notify app.exe 50% PID=40 TID=44 alice",
                                            std::string("release app.exe 50% PID=40 TID=44 alice Time=") +
                                                seconds}));
        uint32_t time = 0, count = 0;
        EXPECT_TRUE(Statistic(TIME_KEY_PATH, "app.exe", &time));
        EXPECT_EQ(time, elapsedSeconds);
        EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
        EXPECT_EQ(count, 1u);
    }

    static bool Statistic(const char *keyPath, const char *image, uint32_t *value)
    {
        uint32_t type;
        std::string bytes;
        if (!SimRegGetValue(keyPath, image, &type, &bytes) || bytes.size() != 4)
            return false;
        memcpy(value, bytes.data(), 4);
        return true;
    }

    static std::vector<uint32_t> EventIds()
    {
        std::vector<uint32_t> ids;
        for (const SimEventRecord &entry : SimEvents())
            ids.push_back(entry.id);
        return ids;
    }

    /* Holds the throttle thread up between the stamp of its next period's
     * last sample and its reading of the target's times, as a starved
     * thread would be: the target's free run then counts against a short
     * interval, and the controller sees a load far above the target. */
    static void DelayNextThreadTimes(uint32_t delayMs)
    {
        SimArmDelayIn(ThrottleControlOf(0), SIM_OP_GET_THREAD_TIMES, 1, delayMs);
    }
};

/* Load of a thread over a window, in percent of the machine, from its
 * CPU time before and after. */
inline double WindowLoad(uint64_t cpuBeforeMs, uint64_t cpuAfterMs, uint64_t windowMs,
                         uint32_t processors)
{
    return (double)(cpuAfterMs - cpuBeforeMs) * 100.0 / ((double)windowMs * processors);
}

#endif
