/* Fine control's quick look between passes: when the machine's times call
 * for a read of the list, which processes that read hands to detection,
 * and what a pass with its looks hands on, and when. */
#include "monitor/quick_look.h"
#include "throttle/busy_gate.h"
#include "tests/native/monitor/monitor_fixture.h"

namespace {

const uint32_t periodMs = 30000;  /* the default sampling period */
const uint32_t lookMs = 2000;     /* the control period */
const uint64_t msUnits = 10000;   /* 100-ns units in a millisecond */

TEST(QuickLookRules, TheMachineCallsForALookWhenBusierOrFull)
{
    const struct {
        const char *name;
        int32_t last, now;
        bool look;
    } cases[] = {
        {"no busier", 4000, 4000, false},
        {"busier by the threshold exactly", 4000, 4300, false},
        {"busier by more than the threshold", 4000, 4301, true},
        {"less busy", 6000, 2000, false},
        {"full, not busier", 9800, 9800, true},
        {"full at the threshold's edge", 9700, 9700, false},
        {"no last look, not full", -1, 5000, false},
        {"no last look, full", -1, 9900, true},
        {"no figure now", 1000, -1, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MachineWorthALook(c.last, c.now, 300), c.look) << c.name;

    MachineTimes before = {1000, 3000, 1000};
    MachineTimes quarterBusy = {1000 + 300, 3000 + 300 + 50, 1000 + 50};
    EXPECT_EQ(MachineBusyHundredths(&before, &quarterBusy), 2500);
    EXPECT_EQ(MachineBusyHundredths(&before, &before), -1) << "no time passed";
}

/* 4 processors, a threshold of 3 points (0.12 of one processor), the list
 * before taken 10 s ago, the last look's period 2 s. */
TEST(QuickLookRules, AProcessIsJudgedForWhatItUsedBeyondItsOldPace)
{
    const uint64_t nowClock = 100000 * msUnits, listClock = nowClock - 10000 * msUnits;
    const struct {
        const char *name;
        bool known;
        uint64_t rateMillionths;      /* of one processor, before */
        uint64_t usedMs;              /* since the list before */
        bool judged;
    } cases[] = {
        {"new, spinning for the last second", false, 0, 1000, true},
        {"new, a short start", false, 0, 200, false},
        {"known and idle, back to spinning for a second", true, 2000, 1020, true},
        {"known, its steady pace under the threshold", true, 100000, 1000, false},
        {"known, its steady pace over the threshold", true, 500000, 5000, false},
        {"known, a step up of more than the threshold", true, 100000, 1000 + 300, true},
        {"known, its old pace not known", true, UNKNOWN_RATE, 10000, false},
    };
    for (const auto &c : cases) {
        LookSample before = {};
        before.cpu100ns = 5000 * msUnits;
        before.clock100ns = listClock;
        before.rateMillionths = c.rateMillionths;
        LookedProcess looked = {c.known ? &before : nullptr, listClock,
                                (c.known ? before.cpu100ns : 0) + c.usedMs * msUnits, nowClock};
        EXPECT_EQ(QuickLookJudges(&looked, 300, 4, lookMs), c.judged) << c.name;
    }
    /* Within one period the span itself is judged: 0.25 s of 1 s on 4
     * processors is 6.25 points. */
    LookedProcess recent = {nullptr, nowClock - 1000 * msUnits, 250 * msUnits, nowClock};
    EXPECT_TRUE(QuickLookJudges(&recent, 300, 4, lookMs));
    EXPECT_FALSE(QuickLookJudges(&recent, 700, 4, lookMs));
}

class QuickLookTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        Configure("CPUThresholdPct", "3");
        UseProcessors(4);
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
        for (uint32_t i = 0; i < 20; i++)
            AddBusyProcess(2000 + 10 * i, "idle.exe", 1);
    }

    static void Exclude(const char *image)
    {
        SimRegSetValue(EXCEPTIONS_KEY_PATH, image, OS_REG_SZ, std::string(1, '\0'));
        LoadExclusions();
    }

    /* Each call's time and handed images. */
    static std::vector<std::string> Calls()
    {
        std::vector<std::string> calls;
        for (const FineDetectionCall &call : FineDetectionCalls) {
            std::string text = std::to_string(call.atMs);
            for (const DetectionCall &process : call.processes)
                text += " " + process.image;
            calls.push_back(text);
        }
        return calls;
    }
};

void StartSpinner(void *) { AddBusyProcess(500, "spin.exe", 1000); }
void SpinAgain(void *) { SimSetThreadDemand(401, 1000); }
void FillMachine(void *)
{
    for (uint32_t i = 0; i < 4; i++)
        AddBusyProcess(600 + 10 * i, "batch.exe", 1000);
}
void FillRestOfMachine(void *)
{
    for (uint32_t i = 0; i < 3; i++)
        AddBusyProcess(600 + 10 * i, "batch.exe", 1000);
}

/* Two passes a period apart (the second compares with the first's list),
 * with the looks between them. */
TEST_F(QuickLookTest, ANewOrReturningRunawayIsJudgedAtTheNextLook)
{
    AddBusyProcess(400, "back.exe", 0);
    SimAt(5500, StartSpinner, nullptr);
    SimAt(40500, SpinAgain, nullptr);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_TRUE(FineScanProcesses(periodMs));
    /* The pass's first list at 0, its second at 30 s, the next at 60 s;
     * looks every 2 s between. A process new since the pass's first list
     * waits for the pass after it; the looks hold it from the look after
     * its start. */
    EXPECT_EQ(Calls(), (std::vector<std::string>{"6000 spin.exe", "42000 back.exe",
                                                 "60000 back.exe spin.exe"}));
    /* One to begin with, then one a look: at the second pass's start too. */
    EXPECT_EQ(SimCallCount(SIM_OP_GET_SYSTEM_TIMES), 30u);
}

/* The monitor's pause between passes (a tenth of the period) is looked
 * into as well. */
TEST_F(QuickLookTest, ARunawayStartedInThePauseBetweenPassesIsJudgedThere)
{
    SimAt(30500, StartSpinner, nullptr);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    LookThroughPause(periodMs / 10);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"32000 spin.exe"}));
}

TEST_F(QuickLookTest, AFullMachineIsLookedIntoAtEveryPeriod)
{
    Exclude("batch.exe");
    SimAt(100, FillMachine, nullptr);
    SimAt(9500, StartSpinner, nullptr);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"10000 spin.exe"}));
}

/* A machine busier through an excluded program alone reads the list and
 * hands on nothing; a look whose times can't be read is skipped, and a
 * fault in the call ends the pass as any fault in it does. */
TEST_F(QuickLookTest, ALookWithNothingOverOrWithoutTimesHandsNothingOn)
{
    Exclude("batch.exe");
    SimAt(5500, FillMachine, nullptr);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_TRUE(Calls().empty());
    EXPECT_GE(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 3u) << "the looks read the list";

    SetUp();
    SimArmFailure(SIM_OP_GET_SYSTEM_TIMES, 3, OS_ERROR_ACCESS_DENIED);
    SimAt(3500, StartSpinner, nullptr);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    /* The look at 4 s reads no times: the one at 6 s measures from 2 s. */
    EXPECT_EQ(Calls(), (std::vector<std::string>{"6000 spin.exe"}));

    SetUp();
    SimArmFault(SIM_OP_GET_SYSTEM_TIMES, 2);
    EXPECT_FALSE(FineScanProcesses(periodMs));
    ASSERT_EQ(SimEvents().size(), 1u);
    EXPECT_EQ(SimEvents()[0].id, 1320u);
    EXPECT_EQ(SimLiveAllocationCount(), 1) << "the sample tables alone";
}

/* With HoldWhenBusyPct 60 a runaway alone on the machine is not handed
 * on; the look that finds the machine filled by others hands it on. */
TEST_F(QuickLookTest, UnderHoldWhenBusyPctAHoldBeginsOnlyOnABusyMachine)
{
    ResetBusyGate();
    Configure("HoldWhenBusyPct", "60");
    Exclude("batch.exe");
    SimAt(5500, StartSpinner, nullptr);
    SimAt(35000, FillRestOfMachine, nullptr);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_TRUE(FineScanProcesses(periodMs));
    /* Left through the pass's list at 30 s, judged at the next look that
     * finds the machine busy. */
    EXPECT_EQ(Calls(), (std::vector<std::string>{"36000 spin.exe", "60000 spin.exe"}));
    ResetBusyGate();
}

}  // namespace
