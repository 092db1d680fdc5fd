/* Safe points under fine control: a suspension that finds the target in a
 * lock its process shares is undone and tried again after a short run,
 * within 20 ms a cycle, and the loop makes the runs up. */
#include "tests/native/throttle/throttle_fixture.h"

namespace {

class SafePointsTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
    }

    static std::string StatusValue()
    {
        std::string bytes;
        if (!SimRegGetValue(STATUS_KEY_PATH, "44", nullptr, &bytes))
            return "";
        return bytes.c_str();
    }
};

struct Watch {
    uint32_t standing = 0;        /* polls that found the thread suspended */
    uint32_t insideLock = 0;      /* ...inside a shared lock */
};

/* Every millisecond from 5 s to 25 s: is the thread suspended, and where. */
void PollSuspensions(Watch *watch)
{
    for (uint64_t at = 5000; at < 25000; at++) {
        if (SimNowMs() < at)
            OsSleep((uint32_t)(at - SimNowMs()));
        if (SimThreadSuspendCount(44) == 0)
            continue;
        watch->standing++;
        watch->insideLock += SimThreadInsideSharedLock(44) ? 1 : 0;
    }
}

TEST_F(SafePointsTest, NoSuspensionStandsInsideASharedLockButForTheBound)
{
    const struct {
        const char *name;
        uint32_t lockedPpm;        /* of each ms of its run, inside the heap's lock */
        bool loaderLockOwner;
        bool unreadable;
        bool retries;              /* Status shows retries */
        double insideShare;        /* of the standing suspensions, at most */
        double heldPointsAtMost;   /* over 5 to 25 s */
    } cases[] = {
        {"no shared lock", 0, false, false, false, 0.0, 10.5},
        {"the heap's lock for 60% of its run", 600000, false, false, true, 0.0, 10.5},
        /* Every check says held: after 20 ms of tries the suspension
         * stands, so that the thread stays holdable. */
        {"the loader lock throughout", 0, true, false, true, 1.0, 12.0},
        {"checks that cannot be read", 600000, false, true, false, 1.0, 10.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(2);
        ResetStatusKey();
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        SimSetThreadLockShare(44, c.lockedPpm);
        if (c.loaderLockOwner)
            SimSetLoaderLockOwner(40, 44);
        /* Its memory cannot be read from outside (nor its owner looked up). */
        SimRefuseOpenProcess(40, c.unreadable);
        OsSleep(1000);
        /* 10 points of 2 processors: a fifth of the busy thread's run. */
        OverloadedProcess process = {ProcessEntry(40, "app.exe"), 1000};
        ASSERT_TRUE(DetectRunawayThreads(&process, 1));
        Watch watch;
        SleepUntil(5000);
        uint64_t before = SimThreadCpuNs(44);
        PollSuspensions(&watch);
        double held = (SimThreadCpuNs(44) - before) / 1e6 * 100.0 / (20000.0 * 2);
        EXPECT_GT(watch.standing, 10000u) << "held most of the time";
        EXPECT_LE(watch.insideLock, (uint32_t)(c.insideShare * watch.standing));
        EXPECT_LE(held, c.heldPointsAtMost);
        EXPECT_GE(held, 9.5);
        std::string status = StatusValue();
        EXPECT_EQ(status.find(" retries=") != std::string::npos, c.retries) << status;
        EXPECT_EQ(status.find(" safe-points=unread") != std::string::npos, c.unreadable) << status;
    }
}

} // namespace
