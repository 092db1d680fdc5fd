/* What administrators read about each throttle: its begin and end events
 * with their fields under every controller that writes them, and its
 * account and session at the end of its Status value with either
 * controller. */
#include "tests/native/throttle/throttle_fixture.h"

#include <regex>

namespace {

void RaiseStop(void *) { StopRequested.store(1); }
void EndTarget(void *threadId) { SimEndThread((uint32_t)(uintptr_t)threadId); }
void CalmTarget(void *threadId) { SimSetThreadDemand((uint32_t)(uintptr_t)threadId, 0); }
void FaultNextResume(void *threadId)
{
    SimArmFaultIn(SimOnThread((uint32_t)(uintptr_t)threadId), SIM_OP_RESUME_THREAD, 1);
}

std::string StatusValue(const char *threadId)
{
    std::string bytes;
    if (!SimRegGetValue(STATUS_KEY_PATH, threadId, nullptr, &bytes))
        return "";
    // The stored text may carry its terminating NUL. Left in, it would count as one more character
    // and break the exact comparison of the value's ending.
    if (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
    return bytes;
}

class ThrottleEventsTest : public ThrottleTest {
protected:
    void Install() override { ResetStatusKey(); }

    /* app.exe (pid 40, alice of DESK, session 3) with one busy thread 44
     * on two processors, launched at 1000 ms with a threshold of 10. */
    static void Launch()
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimSetProcessSession(40, 3);
        SimAddThread(40, 44, 1000);
        OsSleep(1000);
        // A failed ASSERT here returns from Launch only, and the calling test goes on. One fully
        // busy thread on two processors is 50 points, well over the threshold of 10.
        ASSERT_TRUE(Detect(40, "app.exe", 10));
    }

    // Call it before Launch: LoadSettings has to take in the new value before Detect starts a
    // throttle.
    void UseControl(bool fine)
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" : "0");
        LoadSettings();
    }
};

/* The controllers that write begin and end events, as the settings choose
 * them: fine control always, the classic controller with ThrottleEvents,
 * report-only its would-hold events. */
struct ControlCase {
    const char *name;
    const char *fineControl;
    const char *reportOnly;
    const char *throttleEvents;
    uint32_t begun, ended;
    const char *begunWords, *endedWords, *heldWord;
    double leastMeanPct;     /* of a throttle held for its whole life */
};

const ControlCase controlCases[] = {
    {"fine", "1", nullptr, nullptr, 1810, 1811, "Throttle begun", "Throttle ended", "held=", 9.5},
    {"classic with ThrottleEvents", "0", nullptr, "1", 1810, 1811, "Throttle begun",
     "Throttle ended", "held=", 0.0},
    {"report-only", "1", "1", nullptr, 1871, 1872, "Would hold", "Would hold no longer", "after ",
     45.0},
};

struct EndCase {
    const char *reason;
    void (*trigger)(void *);
    std::vector<uint32_t> otherEvents;
    bool holds;              /* only a controller that holds can fault in a resume */
};

TEST_F(ThrottleEventsTest, EveryControllerBeginsAndEndsWithItsFieldsAndWhyItEnded)
{
    const EndCase cases[] = {
        {"calm", CalmTarget, {}, false},
        {"the thread or process ended", EndTarget, {}, false},
        {"stop", RaiseStop, {}, false},
        {"fault", FaultNextResume, {1310}, true},
    };
    for (const ControlCase &control : controlCases)
        for (const EndCase &c : cases) {
            bool reportOnly = control.reportOnly != nullptr;
            if (c.holds && reportOnly)
                continue;
            SCOPED_TRACE(std::string(control.name) + ": " + c.reason);
            RestartMachine(2);
            StopRequested.store(0);
            SetText(PARAMETERS_KEY_PATH, "FineControl", control.fineControl);
            if (control.reportOnly)
                SetText(PARAMETERS_KEY_PATH, "ReportOnly", control.reportOnly);
            if (control.throttleEvents)
                SetText(PARAMETERS_KEY_PATH, "ThrottleEvents", control.throttleEvents);
            LoadSettings();
            Launch();
            SimAt(11000, c.trigger, (void *)(uintptr_t)44);
            /* The classic split shrinks 5 ms a period once its target is calm. */
            ASSERT_TRUE(WaitForThrottlesToEnd(600000));
            std::vector<SimEventRecord> begun, ended;
            std::vector<uint32_t> others;
            for (const SimEventRecord &entry : SimEvents()) {
                if (entry.id == control.begun)
                    begun.push_back(entry);
                else if (entry.id == control.ended)
                    ended.push_back(entry);
                else
                    others.push_back(entry.id);
            }
            EXPECT_EQ(others, c.otherEvents);
            ASSERT_EQ(begun.size(), 1u);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(begun[0].type, (uint16_t)OS_EVENT_INFORMATION);
            EXPECT_EQ(ended[0].type, (uint16_t)OS_EVENT_INFORMATION);
            /* One string per field, in the order the message table numbers them. */
            EXPECT_EQ(begun[0].strings,
                      (std::vector<std::string>{"app.exe", "40", "44", "DESK\\alice", "3", "50.00",
                                                "10.00", "application", "-"}));
            EXPECT_EQ(ShownEventText(begun[0]),
                      std::string(control.begunWords) +
                          ": app.exe pid=40 tid=44 account=DESK\\alice session=3 "
                          "load=50.00% target=10.00% rule=application budget=-");
            const std::vector<std::string> &fields = ended[0].strings;
            ASSERT_EQ(fields.size(), 11u) << ShownEventText(ended[0]);
            EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 5),
                      (std::vector<std::string>{"app.exe", "40", "44", "DESK\\alice", "3"}));
            EXPECT_EQ(fields[7], "10.00");
            EXPECT_EQ(fields[8], c.reason) << ShownEventText(ended[0]);
            EXPECT_EQ(fields[9], "application");
            EXPECT_EQ(fields[10], "-");
            std::string shown = ShownEventText(ended[0]);
            EXPECT_EQ(shown.rfind(std::string(control.endedWords) + ": app.exe pid=40 ", 0), 0u)
                << shown;
            EXPECT_NE(shown.find(std::string(" ") + control.heldWord + fields[5] +
                                 " mean load=" + fields[6] + " target=10.00% reason="),
                      std::string::npos)
                << shown;
            /* Held from about 3 s to about 11 s; a calm classic throttle later. */
            std::smatch held, mean;
            ASSERT_TRUE(std::regex_match(fields[5], held, std::regex("(\\d+):(\\d\\d)")));
            int heldSeconds = std::stoi(held[1]) * 60 + std::stoi(held[2]);
            bool calm = std::string(c.reason) == "calm";
            if (!calm) {
                EXPECT_GE(heldSeconds, 8);
                EXPECT_LE(heldSeconds, 10);
            }
            ASSERT_TRUE(std::regex_match(fields[6], mean, std::regex("(\\d+\\.\\d\\d)%")))
                << fields[6];
            double meanPct = std::stod(mean[1]);
            if (!calm) {
                EXPECT_GE(meanPct, control.leastMeanPct);
            }
            EXPECT_LE(meanPct, reportOnly ? 50.5 : 10.5);
            EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        }
}

TEST_F(ThrottleEventsTest, ThrottlesOfOnePassBeginAtTheTargetTheyStartFrom)
{
    for (const ControlCase &control : controlCases) {
        SCOPED_TRACE(control.name);
        RestartMachine(4);
        StopRequested.store(0);
        SetText(PARAMETERS_KEY_PATH, "FineControl", control.fineControl);
        if (control.reportOnly)
            SetText(PARAMETERS_KEY_PATH, "ReportOnly", control.reportOnly);
        if (control.throttleEvents)
            SetText(PARAMETERS_KEY_PATH, "ThrottleEvents", control.throttleEvents);
        LoadSettings();
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        SimAddThread(40, 48, 1000);
        OsSleep(1000);
        /* Both found by one pass of the controller's own detection. */
        OverloadedProcess process = {ProcessEntry(40, "app.exe"), 2000u};
        ASSERT_TRUE(ServiceSettings.ChosenController->detect(&process, 1));
        OsSleep(500);
        std::vector<std::string> targets;
        for (const SimEventRecord &entry : EventsWithId(control.begun))
            targets.push_back(entry.strings.at(6));
        /* The classic controller shares the threshold among the throttles
         * live at each start, as its loop does. */
        std::vector<std::string> expected =
            control.throttleEvents ? std::vector<std::string>{"20.00", "10.00"}
                                   : std::vector<std::string>{"10.00", "10.00"};
        EXPECT_EQ(targets, expected);
        StopRequested.store(1);
        ASSERT_TRUE(WaitForThrottlesToEnd(60000));
    }
}

TEST_F(ThrottleEventsTest, AThrottleEndedWithinItsFirstPeriodHasNoMeanLoad)
{
    UseControl(true);
    Launch();
    SimAt(SimNowMs() + 50, RaiseStop, nullptr);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));
    std::vector<std::string> texts = EventTexts();
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[1], "Throttle ended: app.exe pid=40 tid=44 account=DESK\\alice session=3 "
                        "held=0:00 mean load=- target=10.00% reason=stop rule=application budget=-");
}

// The target ends just as in the fine control case above, but here the event log must stay empty,
// whatever the id.
TEST_F(ThrottleEventsTest, ClassicControlWritesNone)
{
    UseControl(false);
    Launch();
    SimAt(11000, EndTarget, (void *)(uintptr_t)44);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));
    EXPECT_TRUE(EventIds().empty()) << testing::PrintToString(EventIds());
}

struct OwnerCase {
    const char *name;
    void (*arm)();
    const char *user;
    std::string expected;
    std::vector<uint32_t> events;
};

TEST_F(ThrottleEventsTest, AccountAndSessionEndTheStatusValue)
{
    // A refused session lookup and a faulting one both give a dash for the session and leave the
    // account in place; only the fault adds an event.
    const OwnerCase cases[] = {
        {"known", [] {}, "alice", " session=3 account=DESK\\alice", {}},
        {"session refused",
         [] {
             SimArmFailureIn(SimOnProcess(40), SIM_OP_PROCESS_ID_TO_SESSION_ID, 1,
                             OS_ERROR_ACCESS_DENIED);
         },
         "alice", " session=- account=DESK\\alice", {}},
        {"session faults",
         [] { SimArmFaultIn(SimOnProcess(40), SIM_OP_PROCESS_ID_TO_SESSION_ID, 1); }, "alice",
         " session=- account=DESK\\alice", {1540}},
        {"owner unknown", [] {}, "", " session=3 account=-", {}},
    };
    for (const OwnerCase &c : cases) {
        for (bool fine : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fine ? ", fine" : ", classic"));
            RestartMachine(2);
            StopRequested.store(0);
            UseControl(fine);
            SimAddProcess(40, "app.exe", c.user, "DESK");
            SimSetProcessSession(40, 3);
            SimAddThread(40, 44, 1000);
            OsSleep(1000);
            // Armed after the process exists and before Detect, so that the failure meets the
            // session lookup made for this throttle.
            c.arm();
            ASSERT_TRUE(Detect(40, "app.exe", 10));
            OsSleep(500);
            /* Appended after since=, so that the value's earlier text stays as it was. */
            std::string value = StatusValue("44");
            std::string controller = fine ? " controller=fine since=" : " controller=classic since=";
            // This must stop the test before the arithmetic below: npos plus 7 wraps round to 6
            // and would point into unrelated text.
            ASSERT_NE(value.find(controller), std::string::npos) << value;
            size_t since = value.find(" since=") + 7;
            // Skips the 7 characters of the label, then the 19 of the time after it. A time of
            // another width would shift the ending and fail the comparison.
            EXPECT_EQ(value.substr(since + 19), c.expected) << value;
            SimEndThread(44);
            ASSERT_TRUE(WaitForThrottlesToEnd(60000));
            EXPECT_EQ(StatusValue("44"), "");
            /* Under fine control the begin and end events come too. */
            std::vector<uint32_t> ids;
            for (uint32_t id : EventIds())
                if (id != 1810 && id != 1811)
                    ids.push_back(id);
            EXPECT_EQ(ids, c.events);
            // Checked in each run, so a lookup that fails or faults must not leave a handle open
            // either.
            EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
        }
    }
}

} // namespace
