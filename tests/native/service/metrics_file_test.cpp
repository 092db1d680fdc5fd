/* The metrics file: its text for a given state, and how it is put in place
 * (a new file renamed over the old one, never through a link, one warning
 * while it cannot be). */
#include "config/config.h"
#include "tests/native/sim_fixture.h"
#include "throttle/controller.h"

#include <cstring>

namespace {

const char *const FOLDER = "C:\\ProgramData\\textfile_inputs";
const std::string FILE_PATH = std::string(FOLDER) + "\\larkspire_cpu.prom";
const std::string TEMPORARY_PATH = FILE_PATH + ".new";

class MetricsFileTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ServiceSettings.ChosenController = &ControllerFine;
        snprintf(ServiceSettings.MetricsFolder, sizeof ServiceSettings.MetricsFolder, "%s", FOLDER);
        SimRegCreateKey(STATUS_KEY_PATH);
    }

    static void Count(const char *keyPath, const char *image, uint32_t number)
    {
        SimRegSetValue(keyPath, image, OS_REG_DWORD, std::string((const char *)&number, sizeof number));
    }

    static std::string Formatted(uint64_t passMs, uint64_t cpu100ns)
    {
        std::string text;
        FormatMetrics(passMs, cpu100ns, &text);
        return text;
    }
};

/* Every metric's help and type lines, then its samples. */
std::string Metrics(const std::string &controller, const std::string &held,
                    const std::string &throttles, const std::string &seconds,
                    const std::string &events, bool reportOnly = false)
{
    std::string heldName = reportOnly ? "larkspire_cpu_threads_would_hold" : "larkspire_cpu_threads_held";
    return "# HELP larkspire_cpu_up 1 while the service runs and writes this file.\n"
           "# TYPE larkspire_cpu_up gauge\n"
           "larkspire_cpu_up 1\n"
           "# HELP larkspire_cpu_controller_info The controller in use, as its label.\n"
           "# TYPE larkspire_cpu_controller_info gauge\n"
           "larkspire_cpu_controller_info{controller=\"" + controller + "\"} 1\n"
           "# HELP " + heldName + (reportOnly ? " Threads that report-only would hold now" : " Threads held now") +
           ", by image and the rule that found them.\n"
           "# TYPE " + heldName + " gauge\n" + held +
           "# HELP larkspire_cpu_throttles_total Throttles begun, by image (the Statistics\\\\Count key).\n"
           "# TYPE larkspire_cpu_throttles_total counter\n" + throttles +
           "# HELP larkspire_cpu_held_seconds_total Seconds threads were held, by image, added as each "
           "throttle ends (the Statistics\\\\Time key).\n"
           "# TYPE larkspire_cpu_held_seconds_total counter\n" + seconds +
           "# HELP larkspire_cpu_sessions_over_budget Sessions over their budget in the last pass.\n"
           "# TYPE larkspire_cpu_sessions_over_budget gauge\n"
           "larkspire_cpu_sessions_over_budget 0\n"
           "# HELP larkspire_cpu_last_pass_duration_seconds How long the last pass took, its sampling "
           "period and detection included.\n"
           "# TYPE larkspire_cpu_last_pass_duration_seconds gauge\n"
           "larkspire_cpu_last_pass_duration_seconds 11.0250000\n"
           "# HELP larkspire_cpu_last_pass_cpu_seconds The monitor thread's own CPU time in the last pass.\n"
           "# TYPE larkspire_cpu_last_pass_cpu_seconds gauge\n"
           "larkspire_cpu_last_pass_cpu_seconds 0.0156250\n"
           "# HELP larkspire_cpu_ledger_protected 1 while the ledger of held threads is open, so that "
           "threads held at an unexpected end are released.\n"
           "# TYPE larkspire_cpu_ledger_protected gauge\n"
           "larkspire_cpu_ledger_protected 0\n"
           "# HELP larkspire_cpu_events_total Events written since the service started, by id.\n"
           "# TYPE larkspire_cpu_events_total counter\n" + events;
}

TEST_F(MetricsFileTest, TheTextShowsTheStateAsPrometheusReadsIt)
{
    struct Case {
        const char *name;
        const Controller *controller;
        std::vector<std::pair<std::string, std::string>> status;
        std::vector<uint32_t> events;
        std::string expected;
    } cases[] = {
        {"nothing held yet", &ControllerClassic, {}, {100},
         Metrics("classic", "", "", "", "larkspire_cpu_events_total{id=\"100\"} 1\n")},
        {"two images held by both rules, names to escape", &ControllerFine,
         {{"44", "app.exe pid=40 target=5.00% load=6.00% suspend=800ms run=200ms controller=fine "
                 "since=2026-12-22 10:00:00 session=1 account=DESK\\alice"},
          {"48", "app.exe pid=40 target=5.00% load=6.00% suspend=800ms run=200ms controller=fine "
                 "since=2026-12-22 10:00:00 rule=session budget=30.00% session=1 account=DESK\\alice"},
          {"52", "my \"big\\tool\".exe pid=7 target=- load=- suspend=900ms run=100ms controller=fine "
                 "since=2026-12-22 10:00:01 session=2 account=-"}},
         {100, 1800, 1810, 1810, 1810, 1204, 1204},
         Metrics("fine",
                 "larkspire_cpu_threads_held{image=\"app.exe\",rule=\"application\"} 1\n"
                 "larkspire_cpu_threads_held{image=\"app.exe\",rule=\"session\"} 1\n"
                 "larkspire_cpu_threads_held{image=\"my \\\"big\\\\tool\\\".exe\",rule=\"application\"} 1\n",
                 "larkspire_cpu_throttles_total{image=\"app.exe\"} 3\n",
                 "larkspire_cpu_held_seconds_total{image=\"app.exe\"} 75\n",
                 "larkspire_cpu_events_total{id=\"100\"} 1\n"
                 "larkspire_cpu_events_total{id=\"1204\"} 2\n"
                 "larkspire_cpu_events_total{id=\"1800\"} 1\n"
                 "larkspire_cpu_events_total{id=\"1810\"} 3\n")},
        {"report-only's would-be holds", &ControllerReportOnly,
         {{"44", "would hold by session rule: app.exe pid=40 target=5.00% load=60.00% suspend=0ms "
                 "run=1000ms controller=report-only since=2026-12-22 10:00:00 session=1 account=-"}},
         {},
         Metrics("report-only",
                 "larkspire_cpu_threads_would_hold{image=\"app.exe\",rule=\"session\"} 1\n", "", "", "",
                 true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ServiceSettings.ChosenController = c.controller;
        for (const auto &value : c.status)
            SimRegSetText(STATUS_KEY_PATH, value.first, value.second + '\0');
        if (c.controller == &ControllerFine) {
            Count(COUNT_KEY_PATH, "app.exe", 3);
            Count(TIME_KEY_PATH, "app.exe", 75);
        }
        for (uint32_t id : c.events)
            LogEvent("x", id, OS_EVENT_INFORMATION);
        EXPECT_EQ(Formatted(11025, 156250), c.expected);
    }
}

TEST_F(MetricsFileTest, ANewFileIsRenamedOverTheOldOneAndNeverWrittenThroughALink)
{
    struct Case {
        const char *name;
        void (*arrange)();
    } cases[] = {
        {"first pass", [] {}},
        {"an old file", [] { SimPutFile(FILE_PATH, "old"); }},
        {"a link at the file's name", [] { SimPutFile(FILE_PATH, "", OS_FILE_REPARSE_POINT); }},
        {"a link at the temporary name", [] { SimPutFile(TEMPORARY_PATH, "", OS_FILE_REPARSE_POINT); }},
        {"a left-over temporary file", [] { SimPutFile(TEMPORARY_PATH, "half a fi"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        WriteMetricsFile(11025, 156250);
        EXPECT_EQ(SimSharedFileBytes(FILE_PATH), Formatted(11025, 156250));
        std::vector<std::string> paths = SimFilePaths();
        EXPECT_EQ(paths, std::vector<std::string>{FILE_PATH});
        OsFileFacts facts = {};
        OsHandle file = OsOpenPrivateFile(FILE_PATH.c_str(), 0, &facts);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(facts.kind, (uint32_t)OS_FILE_PLAIN);
        OsCloseHandle(file);
        EXPECT_TRUE(SimEvents().empty());
    }
}

TEST_F(MetricsFileTest, AFileThatCannotBeReplacedIsTriedEveryPassWithOneWarning)
{
    SimPutFile(FILE_PATH, "old");
    /* A reader holds the old file open: the rename fails until it lets go. */
    SimLockFile(FILE_PATH, true);
    WriteMetricsFile(11025, 0);
    WriteMetricsFile(11025, 0);
    EXPECT_EQ(SimSharedFileBytes(FILE_PATH), "old");
    std::vector<SimEventRecord> warnings = EventsWithId(1880);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].type, (uint16_t)OS_EVENT_WARNING);
    EXPECT_EQ(warnings[0].strings[0], FILE_PATH);
    EXPECT_EQ(ShownEventText(warnings[0]),
              "The metrics file " + FILE_PATH + " cannot be written: " + warnings[0].strings[1] +
                  ". It is tried again at every pass; this is told again only after a pass has "
                  "written it");
    SimLockFile(FILE_PATH, false);
    WriteMetricsFile(11025, 0);
    std::string written = SimSharedFileBytes(FILE_PATH);
    EXPECT_EQ(written, Formatted(11025, 0));
    /* Written once, a later failure tells again and leaves the last file. */
    SimArmFailureIn(InTestThread(), SIM_OP_WRITE_FILE, 1, OS_ERROR_ACCESS_DENIED);
    WriteMetricsFile(11025, 0);
    EXPECT_EQ(EventsWithId(1880).size(), 2u);
    EXPECT_EQ(SimSharedFileBytes(FILE_PATH), written);
    EXPECT_EQ(SimFilePaths(), std::vector<std::string>{FILE_PATH});
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

} // namespace
