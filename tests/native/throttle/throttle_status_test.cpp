/* The Status values of live throttles: written when a throttle begins,
 * rewritten after every control period, deleted when it ends, and never a
 * cause of harm to the throttle. */
#include "tests/native/throttle/throttle_fixture.h"

#include <algorithm>

namespace {

void EndTarget(void *threadId) { SimEndThread((uint32_t)(uintptr_t)threadId); }

/* The distinct texts a value had, in order, sampled every 50 ms. */
struct ValueHistory {
    std::string name;
    uint64_t untilMs;
    std::vector<std::string> texts;   /* "" while there is no value */
};

void RecordValue(void *history)
{
    ValueHistory *record = (ValueHistory *)history;
    while (SimNowMs() < record->untilMs) {
        std::string bytes;
        if (!SimRegGetValue(STATUS_KEY_PATH, record->name, nullptr, &bytes))
            bytes.clear();
        else if (!bytes.empty() && bytes.back() == '\0')
            bytes.pop_back();
        if (record->texts.empty() || record->texts.back() != bytes)
            record->texts.push_back(bytes);
        OsSleep(50);
    }
}

class ThrottleStatusTest : public ThrottleTest {
protected:
    void Install() override
    {
        SimSetLocalTimeStart(2026, 12, 22, 10, 0, 0);
        /* As the service's start leaves it. */
        ResetStatusKey();
    }

    /* app.exe (pid 40) with one busy thread 44, throttled at 3000 ms with
     * threshold 50 on two processors: ten cycles of 250 ms suspended and
     * 250 running per period, a quarter of the machine. */
    static void LaunchAt3000()
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        OsSleep(1000);
        ASSERT_TRUE(Detect(40, "app.exe", 50));
        ASSERT_EQ(SimNowMs(), 3000u);
    }

    /* Waits in virtual time until the Status key holds exactly these values. */
    static bool WaitForValueNames(std::vector<std::string> expected, uint32_t maximumMs)
    {
        std::sort(expected.begin(), expected.end());
        for (uint32_t waitedMs = 0;; waitedMs += 100) {
            std::vector<std::string> names = SimRegValueNames(STATUS_KEY_PATH);
            std::sort(names.begin(), names.end());
            if (names == expected)
                return true;
            if (waitedMs >= maximumMs) {
                ADD_FAILURE() << "Status values: " << testing::PrintToString(names);
                return false;
            }
            OsSleep(100);
        }
    }
};

TEST_F(ThrottleStatusTest, ValueBeginsWithoutFiguresFollowsEachPeriodAndEndsWithTheThrottle)
{
    ValueHistory history{"44", 30000, {}};
    SimSpawn("recorder", RecordValue, &history);
    LaunchAt3000();
    SimAt(20000, EndTarget, (void *)(uintptr_t)44);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));
    SleepUntil(30000);

    const std::string since =
        " controller=classic since=2026-12-22 10:00:03 session=1 account=DESK\\alice";
    ASSERT_GE(history.texts.size(), 5u);
    EXPECT_EQ(history.texts[0], "");
    EXPECT_EQ(history.texts[1], "app.exe pid=40 target=- load=- suspend=500ms run=500ms" + since);
    EXPECT_EQ(history.texts[2],
              "app.exe pid=40 target=50.00% load=25.00% suspend=380ms run=620ms" + since);
    /* One text per control period until the target ended, then none. */
    for (size_t i = 3; i + 1 < history.texts.size(); i++) {
        EXPECT_EQ(history.texts[i].rfind("app.exe pid=40 target=50.00% load=", 0), 0u) << i;
        EXPECT_EQ(history.texts[i].substr(history.texts[i].size() - since.size()), since) << i;
    }
    EXPECT_EQ(history.texts.back(), "");
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

TEST_F(ThrottleStatusTest, OneValuePerLiveThrottleAndTheControllerInUse)
{
    Configure("FineControl", "1");
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    SimAddProcess(50, "my tool.exe", "bob", "DESK");
    SimAddThread(50, 55, 1000);
    SimAddThread(50, 56, 0);
    OsSleep(1000);
    ASSERT_TRUE(Detect(40, "app.exe", 50));
    ASSERT_TRUE(Detect(50, "my tool.exe", 50));
    EXPECT_TRUE(WaitForValueNames({"44", "55"}, 10000));
    uint32_t type = 0;
    std::string bytes;
    ASSERT_TRUE(SimRegGetValue(STATUS_KEY_PATH, "55", &type, &bytes));
    EXPECT_EQ(type, (uint32_t)OS_REG_SZ);
    EXPECT_EQ(bytes.rfind("my tool.exe pid=50 ", 0), 0u) << bytes;
    EXPECT_NE(bytes.find(" controller=fine since=2026-12-22 10:00:0"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.back(), '\0') << "stored with its terminator";

    SimEndThread(44);
    EXPECT_TRUE(WaitForValueNames({"55"}, 60000));
}

/* What a throttle did, to compare a run with a failing registry against a
 * clean one. */
struct ThrottleOutcome {
    uint64_t targetCpuMs;
    uint64_t suspends;
    std::vector<std::string> commands;
    std::vector<uint32_t> events;
    int handles;
};

/* The throttle of 44's calls on its Status value's key. */
SimFaultScope StatusOf44()
{
    SimFaultScope scope = SimInThrottleOf(44);
    scope.keyPath = STATUS_KEY_PATH;
    return scope;
}

struct RegistryCase {
    const char *name;
    void (*arm)();
};

TEST_F(ThrottleStatusTest, FailingOrFaultingRegistryLeavesTheThrottleAsItWas)
{
    auto run = [this](void (*arm)()) {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        OsSleep(1000);
        /* Armed before the launch: what each case aims at is the throttle's. */
        arm();
        EXPECT_TRUE(Detect(40, "app.exe", 50));
        SimAt(20000, EndTarget, (void *)(uintptr_t)44);
        EXPECT_TRUE(WaitForThrottlesToEnd(60000));
        return ThrottleOutcome{SimThreadCpuMs(44), SimCallCount(SIM_OP_SUSPEND_THREAD),
                               CommandLines(), EventIds(), SimOpenHandleCount() - baselineHandles};
    };
    ThrottleOutcome clean = run([] {});
    EXPECT_EQ(clean.handles, 0);
    EXPECT_TRUE(clean.events.empty());

    const RegistryCase cases[] = {
        {"no Status key", [] { SimRegDeleteKey(STATUS_KEY_PATH); }},
        {"key refused", [] { SimRegRefuseAccess(STATUS_KEY_PATH, OS_KEY_SET_VALUE); }},
        {"first write fails",
         [] { SimArmFailureIn(StatusOf44(), SIM_OP_REG_SET_VALUE, 1, OS_ERROR_ACCESS_DENIED); }},
        {"first write faults", [] { SimArmFaultIn(StatusOf44(), SIM_OP_REG_SET_VALUE, 1); }},
        {"a period's write faults", [] { SimArmFaultIn(StatusOf44(), SIM_OP_REG_SET_VALUE, 2); }},
        {"open faults", [] { SimArmFaultIn(StatusOf44(), SIM_OP_REG_OPEN_KEY, 1); }},
        {"close faults", [] { SimArmFaultIn(StatusOf44(), SIM_OP_REG_CLOSE_KEY, 1); }},
        {"clock faults", [] { SimArmFaultIn(SimInThrottleOf(44), SIM_OP_GET_LOCAL_TIME, 1); }},
        {"deletion faults", [] { SimArmFaultIn(StatusOf44(), SIM_OP_REG_DELETE_VALUE, 1); }},
    };
    for (const RegistryCase &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(2);
        ThrottleOutcome outcome = run(c.arm);
        EXPECT_EQ(outcome.targetCpuMs, clean.targetCpuMs);
        EXPECT_EQ(outcome.suspends, clean.suspends);
        EXPECT_EQ(outcome.commands, clean.commands);
        EXPECT_TRUE(outcome.events.empty());
        /* A faulting close leaves its key open: the one handle it may cost. */
        EXPECT_LE(outcome.handles, std::string(c.name) == "close faults" ? 1 : 0);
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
    }
}

} // namespace
