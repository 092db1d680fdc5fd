/* HoldWhenBusyPct: the gate as a table, and a hold that yields while the
 * machine is under it and pauses again once it is back: one hold
 * throughout, its time yielding shown in its Status value and end event. */
#include "throttle/busy_gate.h"
#include "tests/native/throttle/throttle_fixture.h"

namespace {

TEST(BusyGateRules, HoldsAreWantedAtOrAboveTheGateCountingHiddenDemand)
{
    const struct {
        const char *name;
        int32_t busy;
        uint32_t hidden, gate;
        bool wanted;
    } cases[] = {
        {"an idle machine", 500, 0, 6000, false},
        {"a busy machine", 8000, 0, 6000, true},
        {"busy only through the held threads' demand", 1500, 4800, 6000, true},
        {"a load just under the gate", 5999, 0, 6000, false},
        {"a load at the gate", 5000, 1000, 6000, true},
        {"no gate set", 0, 0, 0, true},
        {"no figure yet", -1, 0, 6000, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MachineBusyEnough(c.busy, c.hidden, c.gate), c.wanted) << c.name;
}

const uint32_t threadId = 44;

class BusyGateTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
        SetText(PARAMETERS_KEY_PATH, "HoldWhenBusyPct", "60");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
    }

    void SetUp() override
    {
        ResetBusyGate();
        ThrottleTest::SetUp();
        RestartMachine(4);
        ResetStatusKey();
    }

    void TearDown() override
    {
        ThrottleTest::TearDown();
        ResetBusyGate();
    }

    /* The thread's share of one processor over the next periodMs. */
    static double ShareOverPeriod(uint32_t periodMs)
    {
        uint64_t from = SimThreadCpuMs(threadId);
        OsSleep(periodMs);
        return (double)(SimThreadCpuMs(threadId) - from) / periodMs;
    }

    static std::string StatusText()
    {
        std::string bytes;
        if (!SimRegGetValue(STATUS_KEY_PATH, std::to_string(threadId), nullptr, &bytes))
            return "";
        return bytes.c_str();
    }
};

TEST_F(BusyGateTest, AHoldYieldsUnderTheGateAndPausesAgainAboveIt)
{
    /* One spinning thread of four processors (25 points) held to 3. */
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, threadId, 1000);
    OsSleep(1000);
    PublishMachineBusy(9000);
    ASSERT_TRUE(Detect(40, "app.exe", 3));
    OsSleep(6000);
    EXPECT_LT(ShareOverPeriod(2000), 0.2) << "held";

    /* Its hidden 22 points count: 40 seen is 62 with them. */
    PublishMachineBusy(4000);
    OsSleep(2000);
    EXPECT_LT(ShareOverPeriod(2000), 0.2) << "busy through its own demand";

    PublishMachineBusy(1000);
    OsSleep(200);
    EXPECT_GT(ShareOverPeriod(4000), 0.95) << "yielding";
    EXPECT_NE(StatusText().find(" yielding=0:0"), std::string::npos) << "[" << StatusText() << "]";

    PublishMachineBusy(9000);
    OsSleep(200);
    EXPECT_LT(ShareOverPeriod(4000), 0.3) << "paused again";
    EXPECT_EQ(LiveThrottleCount(), 1);
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 1u) << "one hold throughout";
    EXPECT_EQ(CommandLines().size(), 1u) << "one start command";

    StopRequested.store(1);
    ASSERT_TRUE(WaitForThrottlesToEnd(20000));
    std::vector<SimEventRecord> ended = EventsWithId(1811);
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_FALSE(ended[0].strings.empty());
    EXPECT_NE(ended[0].strings.back().find(" yielding=0:0"), std::string::npos)
        << ended[0].strings.back();
}

}  // namespace
