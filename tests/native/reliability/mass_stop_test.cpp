#include "tests/native/reliability/reliability_fixture.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

/* Ten processes of five spinning threads each on six processors: every
 * thread shows 16 % against a per-thread threshold of 15 % at most, every
 * process 83 % against its threshold of 15 %. The ten processes share five
 * image names two by two, one pair differing only in letter case, so that
 * the statistics of two processes meet in one value. */
const uint32_t PROCESSORS = 6;
const int PROCESS_COUNT = 10;
const int THREADS_PER_PROCESS = 5;

uint32_t ProcessId(int process) { return 200 + 4 * (uint32_t)process; }
uint32_t ThreadId(int process, int thread)
{
    return 600 + 40 * (uint32_t)process + 4 * (uint32_t)thread;
}

std::string ImageName(int process)
{
    std::string image = "crunch" + std::to_string(process / 2) + ".exe";
    if (process == 1)
        std::transform(image.begin(), image.end(), image.begin(), ::toupper);
    return image;
}

std::string FoldedImage(std::string image)
{
    std::transform(image.begin(), image.end(), image.begin(), ::tolower);
    return image;
}

class MassStopTest : public ReliabilityTest {
protected:
    void SetUp() override
    {
        ReliabilityTest::SetUp();
        InstallService(PROCESSORS);
        SetParameter("ThreadOverloadActionStart", "begin");
        SetParameter("ThreadOverloadActionStop", "end");
        for (int p = 0; p < PROCESS_COUNT; p++) {
            SimAddProcess(ProcessId(p), ImageName(p), "user" + std::to_string(p), "DESK");
            for (int t = 0; t < THREADS_PER_PROCESS; t++)
                SimAddThread(ProcessId(p), ThreadId(p, t), 1000);
            /* An idle thread, which detection measures and lets be. */
            SimAddThread(ProcessId(p), ThreadId(p, THREADS_PER_PROCESS), 0);
        }
    }
};

/* What the probe saw at the stop control. */
int liveAtStop;
int suspendedAtStop;
uint32_t slowResumeMs;

void ProbeAtStop(void *)
{
    /* A throttle thread held up in its next resume, as a starved thread
     * would be: its target stays suspended well past the stop's first second. */
    if (slowResumeMs)
        SimArmDelayIn(SimInRole(SIM_ROLE_THROTTLE), SIM_OP_RESUME_THREAD, 1, slowResumeMs);
    liveAtStop = LiveThrottleCount();
    suspendedAtStop = 0;
    for (int p = 0; p < PROCESS_COUNT; p++)
        for (int t = 0; t < THREADS_PER_PROCESS; t++)
            if (SimThreadSuspendCount(ThreadId(p, t)) > 0)
                suspendedAtStop++;
}

/* The monitor's first pass, at 0, finds no process with any CPU time yet;
 * the next one walks the processes at 11 s and 21 s, and from there examines them
 * one after another, each thread for 2 s: process k gets its throttles at
 * 23 s + 10 s * k and every 2 s after, and the last of the fifty begins at
 * 121 s. Each duty cycle of a throttle starts on a multiple of 500 ms, so a
 * stop 250 ms past one meets every target in the middle of its suspension. */
TEST_F(MassStopTest, StopReleasesEveryTargetAndAccountsForEveryThrottle)
{
    const struct {
        const char *name;
        uint64_t stopMs;
        int minimumLiveAtStop;
        bool everyThreadThrottled;
        uint32_t slowResumeMs;
    } cases[] = {
        /* All fifty held at once; the stop meets them in every phase of
         * their duty cycles. */
        {"every thread throttled", 125250, 50, true, 0},
        /* The same with one throttle slow to let go. */
        {"one throttle slow to release", 125250, 50, true, 2500},
        /* In the middle of the detection of process 4, 22 throttles live:
         * the monitor is measuring the next thread when the process ends. */
        {"detection still launching", 66250, 22, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        slowResumeMs = c.slowResumeMs;
        SimScheduleControl(c.stopMs, OS_SERVICE_CONTROL_STOP);
        SimAt(c.stopMs, ProbeAtStop, nullptr);

        EXPECT_EQ(RunServiceProgram(), 1);

        EXPECT_GE(liveAtStop, c.minimumLiveAtStop);
        EXPECT_EQ(suspendedAtStop, liveAtStop);
        for (int p = 0; p < PROCESS_COUNT; p++)
            for (int t = 0; t <= THREADS_PER_PROCESS; t++)
                EXPECT_EQ(SimThreadSuspendCount(ThreadId(p, t)), 0u) << "thread " << ThreadId(p, t);
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(Markers(), std::vector<std::string>());
        EXPECT_EQ(CountVariables(), std::vector<std::string>());
        std::vector<SimStatusReport> reports = SimStatusReports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().state, (uint32_t)OS_SERVICE_STOPPED);

        /* Every throttle begun has ended, once, and its stop command carries
         * its seconds from begin to end. */
        std::map<uint32_t, OverloadCommand> begun, ended;
        for (const SimStartedProcess &started : SimStartedProcesses()) {
            OverloadCommand command;
            ASSERT_TRUE(ParseOverloadCommand(started, &command)) << started.commandLine;
            auto &byThread = command.action == "begin" ? begun : ended;
            EXPECT_TRUE(byThread.emplace(command.threadId, command).second)
                << "a second " << command.action << " for thread " << command.threadId;
        }
        if (c.everyThreadThrottled) {
            EXPECT_EQ(begun.size(), (size_t)(PROCESS_COUNT * THREADS_PER_PROCESS));
        }
        EXPECT_GE(begun.size(), (size_t)c.minimumLiveAtStop);
        EXPECT_EQ(ended.size(), begun.size());

        std::map<std::string, uint32_t> countByImage, secondsByImage;
        for (const auto &[threadId, begin] : begun) {
            EXPECT_NE(threadId % 40, (uint32_t)(4 * THREADS_PER_PROCESS)) << "an idle thread";
            auto end = ended.find(threadId);
            if (end == ended.end()) {
                ADD_FAILURE() << "thread " << threadId << " was never released";
                continue;
            }
            EXPECT_FALSE(begin.hasTime);
            EXPECT_TRUE(end->second.hasTime);
            EXPECT_EQ(end->second.seconds, (end->second.timeMs - begin.timeMs) / 1000)
                << "thread " << threadId;
            /* Everything was let go within the stop sequence. */
            EXPECT_GE(end->second.timeMs, c.stopMs);
            EXPECT_LE(end->second.timeMs, c.stopMs + 1000 + STOP_THROTTLE_WAIT_MS);
            countByImage[FoldedImage(begin.image)] += 1;
            secondsByImage[FoldedImage(begin.image)] += end->second.seconds;
        }

        /* The statistics hold exactly the throttles begun and their seconds,
         * also where several throttles of one image ended at the same moment. */
        std::set<std::string> images;
        for (int p = 0; p < PROCESS_COUNT; p++)
            images.insert(FoldedImage(ImageName(p)));
        for (const std::string &image : images) {
            SCOPED_TRACE(image);
            uint32_t count = 0, seconds = 0;
            bool counted = ReadStatistic(COUNT_KEY_PATH, image, &count);
            bool timed = ReadStatistic(TIME_KEY_PATH, image, &seconds);
            if (countByImage.count(image) == 0) {
                EXPECT_FALSE(counted);
                EXPECT_FALSE(timed);
                continue;
            }
            EXPECT_TRUE(counted);
            EXPECT_TRUE(timed);
            EXPECT_EQ(count, countByImage[image]);
            EXPECT_EQ(seconds, secondsByImage[image]);
        }
        EXPECT_EQ(SimRegValueNames(COUNT_KEY_PATH).size(), countByImage.size());
        EXPECT_EQ(SimRegValueNames(TIME_KEY_PATH).size(), countByImage.size());
    }
}

} // namespace
