/*
 * Checks the commands configured to run when a throttle starts and ends: the line built from
 * image, load, ids, owner and throttled time, its quoting and length limit, and the environment
 * the command gets. Install writes both actions into the registry, ThrottleOnce takes one throttle
 * through to its end, and the tests then read the recorded command lines, events and statistics. A
 * throttle starts its start command before its stop command, so throttles run one after another
 * leave their lines in pairs. A command that is refused or cannot start must still leave the
 * throttle counted.
 */
#include "tests/native/throttle/throttle_fixture.h"

namespace {

void RaiseStop(void *) { StopRequested.store(1); }

class OverloadActionTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    /* A throttle that ends at once (threshold 99 starts calm), of a
     * process with one thread at full demand: 50 % on two processors. */
    static void ThrottleOnce(uint32_t processId, const char *image, const char *user,
                             uint32_t appThreshold = 99)
    {
        SimAddProcess(processId, image, user, "DESK");
        // The thread's id is the process's plus 4, which is where pairs such as PID=88 TID=92 in
        // the expected lines come from.
        SimAddThread(processId, processId + 4, 1000);
        OsSleep(1000);
        ASSERT_TRUE(Detect(processId, image, appThreshold));
        ASSERT_TRUE(WaitForThrottlesToEnd(10000));
    }
};

TEST_F(OverloadActionTest, StartsBothCommandsHiddenWithTheFactsOfTheThrottle)
{
    ThrottleOnce(88, "app.exe", "operator");

    std::vector<SimStartedProcess> started = SimStartedProcesses();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].commandLine, "notify app.exe 50% PID=88 TID=92 operator");
    EXPECT_EQ(started[1].commandLine, "release app.exe 50% PID=88 TID=92 operator Time=0:00");
    for (const SimStartedProcess &command : started) {
        EXPECT_FALSE(command.hasApplicationName);
        EXPECT_FALSE(command.hasCurrentDirectory);
        EXPECT_TRUE(command.inheritHandles);
        EXPECT_EQ(command.creationFlags, 0u);
        EXPECT_EQ(command.startupFlags, (uint32_t)OS_STARTF_USESHOWWINDOW);
        EXPECT_EQ(command.showWindow, (uint16_t)OS_SW_HIDE);
    }
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

TEST_F(OverloadActionTest, AnOwnerThatCannotBeFoundLeavesItsBlanks)
{
    /* An account the machine cannot name. */
    ThrottleOnce(88, "app.exe", "");

    // The empty owner keeps its place: the start line ends in a blank and the stop line has two
    // before Time=.
    EXPECT_EQ(CommandLines(), (std::vector<std::string>{"notify app.exe 50% PID=88 TID=92 ",
                                                        "release app.exe 50% PID=88 TID=92  Time=0:00"}));
}

struct TimeCase {
    const char *name;
    uint32_t seconds;
    // Tick value at simulated time zero. With 0xFFFFFFFF - 63000 the counter returns to 0 after
    // 63,001 ms, about 60 s after the launch at 3000.
    uint32_t tickAtZero;
    // The stop line's last field. Minutes are not turned into hours, so 3725 s = 62 * 60 + 5 reads
    // 62:05.
    const char *field;
};

void PrintTo(const TimeCase &c, std::ostream *os) { *os << c.name; }

class ThrottledTimeTest : public OverloadActionTest,
                          public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ThrottledTimeTest, ShowsMinutesAndTwoDigitSeconds)
{
    const TimeCase &c = GetParam();
    SimSetTickStart(c.tickAtZero);
    SimAddProcess(88, "app.exe", "operator", "DESK");
    SimAddThread(88, 92, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(88, "app.exe", 15));
    /* Launched at 3000; the stop is seen within one duty cycle. */
    SimAt(3000 + c.seconds * 1000ull + 200, RaiseStop, nullptr);
    // The 200 ms past the whole second and the delay until the stop is seen are both dropped: a
    // stop raised at 128,200 ms still counts as 125 s.
    ASSERT_TRUE(WaitForThrottlesToEnd(c.seconds * 1000 + 10000));

    std::vector<std::string> lines = CommandLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string("release app.exe 50% PID=88 TID=92 operator ") + c.field);
    uint32_t time = 0;
    EXPECT_TRUE(Statistic(TIME_KEY_PATH, "app.exe", &time));
    EXPECT_EQ(time, c.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, ThrottledTimeTest,
    ::testing::Values(TimeCase{"Seconds", 7, 0, "Time=0:07"},
                      TimeCase{"Minutes", 125, 0, "Time=2:05"},
                      /* The tick counter wraps a minute into the throttle. */
                      TimeCase{"AcrossTheTickWrap", 125, 0xFFFFFFFFu - 63000, "Time=2:05"},
                      TimeCase{"MinutesBeyondTwoDigits", 3725, 0, "Time=62:05"}),
    [](const ::testing::TestParamInfo<TimeCase> &info) { return info.param.name; });

TEST_F(OverloadActionTest, NamesThatFailTheCheckStartNoCommandButAreThrottled)
{
    // Operators of cmd, quotes and control characters fail the check, in the image as in the user.
    // The literal with \x01 is split in two because b is a hex digit and would otherwise become
    // part of the escape.
    const struct {
        const char *image;
        const char *user;
    } cases[] = {
        {"a&b.exe", "alice"}, {"a|b.exe", "alice"}, {"a<b.exe", "alice"}, {"a>b.exe", "alice"},
        {"a^b.exe", "alice"}, {"a\"b.exe", "alice"}, {"a\tb.exe", "alice"}, {"a\x01" "b.exe", "alice"},
        {"app.exe", "o&p"}, {"app.exe", "o\"p"}, {"app.exe", "o\x1fp"},
        /* cmd expands %VAR% and its substring forms inside an argument. */
        {"pct%PATH%.exe", "alice"}, {"a%b.exe", "alice"}, {"app.exe", "o%USERNAME%"},
    };
    uint32_t processId = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.image) + " / " + c.user);
        ThrottleOnce(processId, c.image, c.user);
        EXPECT_TRUE(SimStartedProcesses().empty());
        // time starts at 1 so that the 0 expected below must come from the registry.
        uint32_t count = 0, time = 1;
        EXPECT_TRUE(Statistic(COUNT_KEY_PATH, c.image, &count));
        EXPECT_TRUE(Statistic(TIME_KEY_PATH, c.image, &time));
        EXPECT_EQ(time, 0u);
        EXPECT_TRUE(Markers().empty());
        processId += 10;
    }
    // The refusal is silent: unlike a command that cannot start, it logs no event.
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(OverloadActionTest, NamesWithBlanksArePassedAsOneArgument)
{
    // A name with a blank goes in quotes, so the second image cannot pass for the fields that
    // follow it. Windows programs read backslashes before a quote in pairs, so those at the end of
    // a quoted name are doubled: one becomes two, two become four.
    const struct {
        const char *image;
        const char *user;
        const char *start;
    } cases[] = {
        {"my app.exe", "alice", "notify \"my app.exe\" 50% PID=100 TID=104 alice"},
        /* (A % would fail the name check.) */
        {"x.exe 9 PID=4 TID=8 admin", "alice",
         "notify \"x.exe 9 PID=4 TID=8 admin\" 50% PID=200 TID=204 alice"},
        {"app.exe", "John Smith", "notify app.exe 50% PID=300 TID=304 \"John Smith\""},
        /* The closing quote must not read as escaped. */
        {"app.exe", "odd name\\", "notify app.exe 50% PID=400 TID=404 \"odd name\\\\\""},
        {"app.exe", "odd name\\\\", "notify app.exe 50% PID=500 TID=504 \"odd name\\\\\\\\\""},
        /* Inside, backslashes before other characters are literal. */
        {"a\\b c.exe", "alice", "notify \"a\\b c.exe\" 50% PID=600 TID=604 alice"},
        /* Without a blank a name goes as it is. */
        {"a\\b.exe", "alice\\", "notify a\\b.exe 50% PID=700 TID=704 alice\\"},
    };
    uint32_t processId = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        ThrottleOnce(processId, c.image, c.user);
        processId += 100;
    }
    std::vector<std::string> lines = CommandLines();
    ASSERT_EQ(lines.size(), 2 * (sizeof cases / sizeof cases[0]));
    // Case i has its start line at 2 * i and its stop line at 2 * i + 1, so lines[5] below is the
    // stop of the third case.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(lines[2 * i], cases[i].start);
    EXPECT_EQ(lines[1], "release \"my app.exe\" 50% PID=100 TID=104 alice Time=0:00");
    EXPECT_EQ(lines[5], "release app.exe 50% PID=300 TID=304 \"John Smith\" Time=0:00");
}

TEST_F(OverloadActionTest, ACommandLineThatDoesNotFitIsReportedAndNotRun)
{
    /* The facts add " app.exe 50% PID=88 TID=92 operator" (35 characters) to
     * the start action and " Time=0:00" (10 more) to the stop action. */
    const struct {
        const char *name;
        // Lengths of the bare actions. 988 + 35 and 978 + 45 are both 1023, the longest line that
        // runs; with one character more neither does.
        size_t startLength, stopLength;
        bool startRuns, stopRuns;
    } cases[] = {
        {"both fill 1023 characters", 1023 - 35, 1023 - 45, true, true},
        {"both one character too long", 1024 - 35, 1024 - 45, false, false},
        {"actions of 1023 characters", 1023, 1023, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string start = "notify" + std::string(c.startLength - 6, 'x');
        std::string stop = "release" + std::string(c.stopLength - 7, 'y');
        // A fresh machine keeps the lines and events of the last case out of the exact comparisons
        // below, and lets process 88 be added again.
        RestartMachine(2);
        Configure("ThreadOverloadActionStart", start);
        Configure("ThreadOverloadActionStop", stop);
        ThrottleOnce(88, "app.exe", "operator");

        std::string startLine = start + " app.exe 50% PID=88 TID=92 operator";
        std::string stopLine = stop + " app.exe 50% PID=88 TID=92 operator Time=0:00";
        std::vector<std::string> expectedLines, expectedEvents;
        // The start comes before the stop, so the expected lists keep that order. The event's
        // prefix takes 21 characters, which leaves 1002 of its 1023 for the refused line.
        for (auto [line, runs] : {std::pair{startLine, c.startRuns}, {stopLine, c.stopRuns}}) {
            if (runs)
                expectedLines.push_back(line);
            else /* what fits of the line, within what fits of the event's text */
                expectedEvents.push_back(("Failed to run:(null) " + line.substr(0, 1023)).substr(0, 1023));
        }
        EXPECT_EQ(CommandLines(), expectedLines);
        EXPECT_EQ(EventTexts(), expectedEvents);
        for (const SimEventRecord &entry : SimEvents()) {
            EXPECT_EQ(entry.id, 1200u);
            EXPECT_EQ(entry.type, OS_EVENT_ERROR);
        }
        uint32_t count = 0;
        EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    }
}

TEST_F(OverloadActionTest, ACommandThatCannotStartIsReportedOncePerThrottle)
{
    SimSetCreateProcessError(OS_ERROR_FILE_NOT_FOUND);
    ThrottleOnce(88, "app.exe", "operator");
    ThrottleOnce(188, "app.exe", "operator");

    // Either command of either throttle reports its own failure; an earlier one does not silence a
    // later one. The event carries the whole command line.
    EXPECT_EQ(EventTexts(),
              (std::vector<std::string>{
                  "Failed to run:(null) notify app.exe 50% PID=88 TID=92 operator",
                  "Failed to run:(null) release app.exe 50% PID=88 TID=92 operator Time=0:00",
                  "Failed to run:(null) notify app.exe 50% PID=188 TID=192 operator",
                  "Failed to run:(null) release app.exe 50% PID=188 TID=192 operator Time=0:00"}));
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

TEST_F(OverloadActionTest, EmptyActionsStartNothing)
{
    Configure("ThreadOverloadActionStart", "");
    Configure("ThreadOverloadActionStop", "");
    // With this error set, a mistaken attempt to start an empty command would also leave an event.
    SimSetCreateProcessError(OS_ERROR_FILE_NOT_FOUND);
    SimAddProcess(88, "app.exe", "operator", "DESK");
    SimAddThread(88, 92, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(88, "app.exe", 15));
    // The marker and the process's count are there while the throttle lives, so it did start
    // without a command.
    EXPECT_EQ(Markers(), std::vector<std::string>{"CRID-92"});
    EXPECT_EQ(GetThrottleCount(88), 1);
    StopRequested.store(1);
    ASSERT_TRUE(WaitForThrottlesToEnd(1000));

    EXPECT_EQ(SimCallCount(SIM_OP_CREATE_PROCESS), 0u);
    EXPECT_TRUE(SimEvents().empty());
    uint32_t count = 0, time = 1;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_TRUE(Statistic(TIME_KEY_PATH, "app.exe", &time));
}

TEST_F(OverloadActionTest, RunCommandShowsOrHidesAndWaitsWhenAsked)
{
    // A run of 500 ms tells the two modes apart: only the waiting call lets the simulated clock
    // advance before it returns.
    SimSetStartedProcessRunMs(500);
    // Writable, because CreateProcess takes its command line as a buffer it may change.
    char line[] = "tool.exe now";
    const struct {
        bool wait, hidden;
        uint16_t showWindow;
        uint64_t returnsAfterMs;
    } cases[] = {{false, true, OS_SW_HIDE, 0}, {false, false, OS_SW_SHOW, 0},
                 {true, true, OS_SW_HIDE, 500}};
    for (const auto &c : cases) {
        uint64_t beforeMs = SimNowMs();
        EXPECT_EQ(RunCommand(nullptr, line, nullptr, c.wait, c.hidden), c.wait);
        EXPECT_EQ(SimNowMs() - beforeMs, c.returnsAfterMs);
        EXPECT_EQ(SimStartedProcesses().back().showWindow, c.showWindow);
        EXPECT_EQ(SimStartedProcesses().back().startupFlags, (uint32_t)OS_STARTF_USESHOWWINDOW);
    }
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

/* Commands see the count variables as they stand when they start: the
 * start command before its own throttle is counted, the stop command
 * after its own is taken back. */
TEST_F(OverloadActionTest, StartedCommandsSeeTheCountsOfThatMoment)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    SimAddThread(40, 48, 1000);
    SimAddProcess(50, "other.exe", "bob", "DESK");
    SimAddThread(50, 54, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(40, "app.exe", 15));
    ASSERT_TRUE(Detect(50, "other.exe", 15));
    OsSleep(2000);
    /* Let them end one at a time, in a known order. */
    SimEndThread(48);
    // The second between two ends lets the stop command of the first start before the next thread
    // ends.
    OsSleep(1000);
    SimEndThread(54);
    OsSleep(1000);
    SimEndThread(44);
    ASSERT_TRUE(WaitForThrottlesToEnd(2000));

    std::vector<SimStartedProcess> started = SimStartedProcesses();
    ASSERT_EQ(started.size(), 6u);
    // Counts in the environment of each command, in the order of starting. PID-40 goes from absent
    // to 1 and 2 while the throttles start, and falls to 1 when thread 48 ends; a count that
    // reaches zero is no longer listed.
    const struct {
        const char *prefix;
        std::vector<std::string> counts;
    } expected[] = {
        {"notify app.exe 50% PID=40 TID=44", {}},
        {"notify app.exe 50% PID=40 TID=48", {"PID-40=1"}},
        {"notify other.exe 50% PID=50 TID=54", {"PID-40=2"}},
        {"release app.exe 50% PID=40 TID=48", {"PID-40=1", "PID-50=1"}},
        {"release other.exe 50% PID=50 TID=54", {"PID-40=1"}},
        {"release app.exe 50% PID=40 TID=44", {}},
    };
    for (size_t i = 0; i < started.size(); i++) {
        // rfind with position 0 tests for a prefix; owner and time are left open.
        EXPECT_EQ(started[i].commandLine.rfind(expected[i].prefix, 0), 0u) << started[i].commandLine;
        EXPECT_EQ(CountVariables(started[i].environment), expected[i].counts) << expected[i].prefix;
    }
}

} // namespace
