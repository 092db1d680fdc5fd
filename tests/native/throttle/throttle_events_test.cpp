/* What administrators read about each throttle: its begin and end events
 * under fine control, and its account and session at the end of its
 * Status value with either controller. */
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
        ASSERT_TRUE(Detect(40, "app.exe", 10));
    }

    void UseControl(bool fine)
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" : "0");
        LoadSettings();
    }
};

struct EndCase {
    const char *reason;
    void (*trigger)(void *);
    std::vector<uint32_t> otherEvents;
};

TEST_F(ThrottleEventsTest, OneBeginAndOneEndEventNameTheTargetItsOwnerAndWhyItEnded)
{
    const EndCase cases[] = {
        {"calm", CalmTarget, {}},
        {"the thread or process ended", EndTarget, {}},
        {"stop", RaiseStop, {}},
        {"fault", FaultNextResume, {1310}},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.reason);
        RestartMachine(2);
        StopRequested.store(0);
        UseControl(true);
        Launch();
        SimAt(11000, c.trigger, (void *)(uintptr_t)44);
        ASSERT_TRUE(WaitForThrottlesToEnd(60000));
        std::vector<std::string> texts;
        std::vector<uint32_t> others;
        for (const SimEventRecord &entry : SimEvents()) {
            if (entry.id == 1810 || entry.id == 1811) {
                EXPECT_EQ(entry.type, (uint16_t)OS_EVENT_INFORMATION);
                texts.push_back(entry.strings[0]);
            } else {
                others.push_back(entry.id);
            }
        }
        EXPECT_EQ(others, c.otherEvents);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Throttle begun: app.exe pid=40 tid=44 account=DESK\\alice session=3 "
                            "load=50.00% target=10.00%");
        /* Held from 3000 ms to about 11 s: four periods, each held near 10%
         * (the calm one's load falls, and so does the mean). */
        std::smatch match;
        ASSERT_TRUE(std::regex_match(texts[1], match,
                                     std::regex("Throttle ended: app\\.exe pid=40 tid=44 "
                                                "account=DESK\\\\alice session=3 held=0:(\\d\\d) "
                                                "mean load=(\\d+)\\.(\\d\\d)% target=10\\.00% "
                                                "reason=(.*)")))
            << texts[1];
        EXPECT_GE(std::stoi(match[1]), 8);
        EXPECT_LE(std::stoi(match[1]), 10);
        double mean = std::stoi(match[2]) + std::stoi(match[3]) / 100.0;
        bool calm = std::string(c.reason) == "calm";
        EXPECT_GE(mean, calm ? 5.0 : 9.5) << texts[1];
        EXPECT_LE(mean, 10.5) << texts[1];
        EXPECT_EQ(match[4].str(), c.reason);
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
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
                        "held=0:00 mean load=- target=10.00% reason=stop");
}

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
            c.arm();
            ASSERT_TRUE(Detect(40, "app.exe", 10));
            OsSleep(500);
            /* Appended after since=, so that the value's earlier text stays as it was. */
            std::string value = StatusValue("44");
            std::string controller = fine ? " controller=fine since=" : " controller=classic since=";
            ASSERT_NE(value.find(controller), std::string::npos) << value;
            size_t since = value.find(" since=") + 7;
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
            EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
        }
    }
}

} // namespace
