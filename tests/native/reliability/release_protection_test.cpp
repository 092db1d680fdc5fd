/* The ledger's protection where it could be lost: a releaser that dies in
 * its release, a start that ends its monitor thread early, a file at the
 * ledger's path that is not ours, slots that run out, a warden started by
 * somebody else, and the warden's end at a normal stop. */
#include "tests/native/reliability/crash_release_fixture.h"

namespace {

using namespace crash_release;

const uint64_t LONG_DELAY_MS = 600000;

void KillInASuspension() { SimAt(IN_A_SUSPENSION_MS, Kill, nullptr); }

std::vector<SimEventRecord> EventsWithId(uint32_t id)
{
    std::vector<SimEventRecord> found;
    for (const SimEventRecord &event : SimEvents())
        if (event.id == id)
            found.push_back(event);
    return found;
}

/* Paths beside the ledger that hold something moved aside. */
std::vector<std::string> SetAsidePaths()
{
    std::vector<std::string> found;
    for (const std::string &path : SimFilePaths())
        if (path.rfind(std::string(LEDGER_PATH) + ".", 0) == 0)
            found.push_back(path);
    return found;
}

using ReleaseProtectionTest = CrashReleaseTest;

/* The releaser takes a held slot, then dies in one of the calls that
 * resume its thread: the slot stays releasing and the thread suspended,
 * until the next start takes the slot as held. */
TEST_F(ReleaseProtectionTest, AReleaserKilledInItsReleaseLeavesNothingSuspendedAfterTheNextStart)
{
    const struct {
        const char *name;
        SimOp op;
    } steps[] = {
        {"opening the thread", SIM_OP_OPEN_THREAD},
        {"reading its times", SIM_OP_GET_THREAD_TIMES},
        {"resuming it", SIM_OP_RESUME_THREAD},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        for (bool warden : {true, false}) {
            SCOPED_TRACE(warden ? "the warden dies" : "the next start dies");
            TearDown();
            SetUp();
            KillInASuspension();
            ASSERT_EQ(RunService(warden), SIM_KILLED_STATUS);
            if (warden) {
                /* The warden alone dies, at its release's first such call. */
                SimArmKillIn(SimInRole(SIM_ROLE_WARDEN), step.op, 1);
                OsSleep(1000);
            } else {
                OsSleep(1000);
                ResetServiceHostState();
                ResetMonitorState();
                /* The next start's release comes first in its monitor thread. */
                SimArmKillIn(SimInRole(SIM_ROLE_MONITOR), step.op, 1);
                ASSERT_EQ(RunService(false), SIM_KILLED_STATUS);
            }
            EXPECT_EQ(SimArmedCount(), 0) << "the releaser reached the call";
            EXPECT_EQ(SlotsInState(3), 1) << "the releaser died holding a slot";
            EXPECT_EQ(SuspendedSpinners(), 2u);
            OsSleep(1000);
            StartAgain();
            EXPECT_EQ(suspendedAfterStart, 0u);
            for (uint32_t threadId : SPINNING)
                EXPECT_EQ(SimThreadSuspendCount(threadId), 0u) << "thread " << threadId;
            EXPECT_EQ(BusySlots(), 0);
            std::vector<SimEventRecord> released = EventsWithId(1820);
            ASSERT_FALSE(released.empty());
            EXPECT_EQ(released.back().type, OS_EVENT_INFORMATION);
            EXPECT_EQ(ShownEventText(released.back()),
                      "Resumed 2 threads that the last run of the service left suspended (2 "
                      "entries of the ledger; of the others: none)");
        }
    }
}

/* A slot left releasing by a releaser that was still alive at the next
 * start is not taken then; the warden of that start takes it once the
 * releaser has died and its own service ends. */
TEST_F(ReleaseProtectionTest, AWardenTakesASlotWhoseReleaserDiedAfterTheStart)
{
    KillInASuspension();
    ASSERT_EQ(RunService(true), SIM_KILLED_STATUS);
    /* The warden stays in its release past the next start. */
    SimArmDelayIn(SimInRole(SIM_ROLE_WARDEN), SIM_OP_OPEN_THREAD, 1, LONG_DELAY_MS);
    OsSleep(1000);
    ASSERT_EQ(SlotsInState(3), 1);

    ResetServiceHostState();
    ResetMonitorState();
    uint64_t startMs = SimNowMs();
    SimAt(startMs + 500, ProbeAfterStart, nullptr);
    /* Every warden dies, the old one in its release with it; the service
     * starts a new one at its next pass and then dies too. */
    SimAt(startMs + 1000, KillWarden, nullptr);
    SimAt(startMs + 30000, Kill, nullptr);
    ASSERT_EQ(RunService(true), SIM_KILLED_STATUS);
    EXPECT_EQ(suspendedAfterStart, 1u) << "the slot of a live releaser waits";
    OsSleep(0);
    EXPECT_EQ(SuspendedSpinners(), 0u);
    OsSleep(1000);
    EXPECT_EQ(BusySlots(), 0);
    EXPECT_EQ(WardensRunning(), 0);
    std::vector<SimEventRecord> restarted = EventsWithId(1826);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].type, OS_EVENT_WARNING);
    uint32_t killedWarden = SimOwnExecutableStarts()[1].processId;
    EXPECT_EQ(ShownEventText(restarted[0]), "The warden (process " + std::to_string(killedWarden) +
                                           ") had ended; a new warden was started");
}

TEST_F(ReleaseProtectionTest, AStartWithoutTheExceptionsKeyStillReleasesAndStartsTheWarden)
{
    KillInASuspension();
    ASSERT_EQ(RunService(false), SIM_KILLED_STATUS);
    ASSERT_EQ(SuspendedSpinners(), 2u);
    SimRegDeleteKey(EXCEPTIONS_KEY_PATH);
    OsSleep(1000);
    uint64_t startMs = SimNowMs();
    StartAgain();

    EXPECT_EQ(suspendedAfterStart, 0u);
    std::vector<SimOwnExecutableStart> starts = SimOwnExecutableStarts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].timeMs, startMs);
    EXPECT_EQ(EventsWithId(1820).size(), 1u);
    std::vector<SimEventRecord> noExceptions = EventsWithId(1340);
    ASSERT_EQ(noExceptions.size(), 1u);
    EXPECT_EQ(ShownEventText(noExceptions[0]), "No Exceptions applications found");
}

/* Whatever another program left at the ledger's path, the service starts,
 * says what it found, never resumes the thread that the file lists (another
 * program holds it), and protects its own throttles with a ledger of its
 * own: its warden resumes them when the service is killed. */
TEST_F(ReleaseProtectionTest, AFileAtTheLedgersPathThatIsNotOursIsNeverUsed)
{
    const uint32_t OTHER = 0x4444;
    const struct {
        const char *name;
        std::string bytes;   /* filled in the loop: needs the machine */
        uint32_t kind, links;
        bool administrators;
        const char *reason;
    } cases[] = {
        {"truncated to 100 bytes", "", OS_FILE_PLAIN, 1, true, "a file of 100 bytes, not 32768"},
        {"enlarged to 10 MB", "", OS_FILE_PLAIN, 1, true, "a file of 10485760 bytes, not 32768"},
        {"of a newer version", "", OS_FILE_PLAIN, 1, true, "a file of another layout or version"},
        {"a directory", "", OS_FILE_DIRECTORY, 1, true, "a directory"},
        {"a symbolic link", "", OS_FILE_REPARSE_POINT, 1, true, "a link or reparse point"},
        {"with a second hard link", "", OS_FILE_PLAIN, 2, true, "a file with 2 links"},
        {"owned by a user", "", OS_FILE_PLAIN, 1, false,
         "a file not owned by SYSTEM or Administrators"},
    };
    const size_t sizes[] = {100, 10u << 20, 32768, 0, 32768, 32768, 32768};
    const uint32_t versions[] = {1, 1, 2, 1, 1, 1, 1};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        /* Another program holds the idle thread, and the file lists it as
         * held by a dead service. */
        SuspendAsAnotherProgram((void *)(uintptr_t)IDLE);
        std::string bytes = LedgerWithHeldSlot(versions[i], sizes[i], OTHER, HOG, IDLE);
        SimPutFile(LEDGER_PATH, bytes, c.kind, c.links, c.administrators);
        KillInASuspension();
        ASSERT_EQ(RunService(true), SIM_KILLED_STATUS);
        OsSleep(0);

        EXPECT_EQ(SuspendedSpinners(), 0u) << "the service's own throttles were protected";
        EXPECT_EQ(SimThreadSuspendCount(IDLE), 1u);
        std::vector<SimEventRecord> setAside = EventsWithId(1822);
        ASSERT_EQ(setAside.size(), 1u);
        EXPECT_EQ(setAside[0].type, OS_EVENT_WARNING);
        std::vector<std::string> aside = SetAsidePaths();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ShownEventText(setAside[0]), std::string("The ledger of held threads ") +
                                              LEDGER_PATH + " was " + c.reason +
                                              ": it was moved aside to " + aside[0] +
                                              " and a new ledger takes its place");
        /* Dated: the path, a dot, then YYYYMMDD-HHMMSS. */
        EXPECT_EQ(aside[0].size(), sizeof LEDGER_PATH - 1 + 16);
        if (c.kind == OS_FILE_PLAIN) {
            EXPECT_EQ(SimSharedFileBytes(aside[0]), bytes) << "moved as it was";
        }
        EXPECT_TRUE(SimFileHasPrivateDacl(LEDGER_PATH));
        EXPECT_EQ(SimSharedFileBytes(LEDGER_PATH).size(), 32768u);
    }
}

/* A file that another program holds open without sharing can neither be
 * opened nor moved: the service says so once, goes on unprotected, and
 * opens the ledger at the first pass after the program let go. */
TEST_F(ReleaseProtectionTest, ALedgerThatCannotBeOpenedIsReportedOnceAndTriedAtEveryPass)
{
    SimSetSystemMessage(OS_ERROR_SHARING_VIOLATION,
                        "The process cannot access the file because it is being used by another process.\r\n");
    std::string empty = LedgerWithHeldSlot(1, 32768, 0, HOG, IDLE);
    empty.replace(32, 32, std::string(32, '\0'));
    SimPutFile(LEDGER_PATH, empty);
    SimLockFile(LEDGER_PATH, true);
    SimAt(25000, [](void *) { SimLockFile(LEDGER_PATH, false); }, nullptr);
    KillInASuspension();
    ASSERT_EQ(RunService(true), SIM_KILLED_STATUS);
    OsSleep(0);

    std::vector<SimEventRecord> notOpened = EventsWithId(1821);
    ASSERT_EQ(notOpened.size(), 1u);
    EXPECT_EQ(notOpened[0].type, OS_EVENT_WARNING);
    EXPECT_EQ(notOpened[0].timeMs, 0u);
    EXPECT_EQ(ShownEventText(notOpened[0]),
              std::string("The ledger of held threads ") + LEDGER_PATH +
                  " cannot be opened or created: The process cannot access the file because it "
                  "is being used by another process.  32 (0x20). Until it can (it is tried again "
                  "at every pass), threads held at an unexpected end of the service stay suspended");
    std::vector<SimOwnExecutableStart> starts = SimOwnExecutableStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GT(starts[0].timeMs, 25000u);
    EXPECT_EQ(SuspendedSpinners(), 0u) << "the warden started late released them";
    EXPECT_TRUE(EventsWithId(1822).empty());
}

TEST_F(ReleaseProtectionTest, AFileThatCannotBeMovedAsideIsReportedWithTheSystemsText)
{
    SimSetSystemMessage(OS_ERROR_ACCESS_DENIED, "Access is denied.\r\n");
    SimPutFile(LEDGER_PATH, "", OS_FILE_DIRECTORY);
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_MOVE_FILE, 1, OS_ERROR_ACCESS_DENIED);
    SimScheduleControl(30000, OS_SERVICE_CONTROL_STOP);
    ASSERT_EQ(RunService(true), 1);

    std::vector<SimEventRecord> refused = EventsWithId(1823);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(ShownEventText(refused[0]),
              std::string("The ledger of held threads ") + LEDGER_PATH +
                  " is a directory and is not used; it cannot be moved aside: Access is denied.  "
                  "5 (0x5). Until it can (it is tried again at every pass), threads held at an "
                  "unexpected end of the service stay suspended");
    /* The next pass moved it. */
    EXPECT_EQ(EventsWithId(1822).size(), 1u);
    EXPECT_EQ(SetAsidePaths().size(), 1u);
    EXPECT_EQ(SimOwnExecutableStarts().size(), 1u);
}

/* -warden run by hand, with the id of a service that the ledger lists:
 * without the handle the service hands over it does nothing at all. */
TEST_F(ReleaseProtectionTest, AWardenStartedByHandChangesNothingAndCreatesNothing)
{
    for (bool withLedger : {false, true}) {
        SCOPED_TRACE(withLedger ? "a ledger lists a held thread" : "no ledger");
        TearDown();
        SetUp();
        SuspendAsAnotherProgram((void *)(uintptr_t)IDLE);
        if (withLedger)
            SimPutFile(LEDGER_PATH, LedgerWithHeldSlot(1, 32768, 1234, HOG, IDLE));
        std::vector<std::string> before = SimFilePaths();
        SimSetOwnExecutableEntry(ProgramMain);
        SimStartOwnExecutableByHand("-warden 1234");
        OsSleep(1000);
        ASSERT_EQ(SimOwnExecutableStarts().size(), 1u);
        EXPECT_TRUE(SimOwnExecutableStarts()[0].ended);
        EXPECT_EQ(SimThreadSuspendCount(IDLE), 1u);
        EXPECT_EQ(SimFilePaths(), before);
        EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PRIVATE_FILE), 0u);
    }
}

/* Slots taken by somebody else: the throttles go on unprotected, and the
 * first that finds none says so, once. */
void TakeEveryFreeSlot(void *)
{
    uint8_t *view = SimSharedFileView(LEDGER_PATH);
    for (size_t at = 32; at < 32768; at += 32) {
        uint64_t word;
        memcpy(&word, view + at, 8);
        if (word == 0) {
            word = (0x7777ull << 32) | 1;
            memcpy(view + at, &word, 8);
        }
    }
}

TEST_F(ReleaseProtectionTest, SlotsThatRunOutAreReportedOnceAndTheThrottlesGoOn)
{
    SimAt(5000, TakeEveryFreeSlot, nullptr);
    SimAt(IN_A_SUSPENSION_MS, [](void *) { EXPECT_EQ(SuspendedSpinners(), 2u); }, nullptr);
    SimScheduleControl(STOP_MS, OS_SERVICE_CONTROL_STOP);
    ASSERT_EQ(RunService(true), 1);

    std::vector<SimEventRecord> full = EventsWithId(1824);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].type, OS_EVENT_WARNING);
    EXPECT_EQ(ShownEventText(full[0]), "All 1023 slots of the ledger of held threads are taken: "
                                  "throttles that start while none is free go on without its "
                                  "protection");
    EXPECT_EQ(SuspendedSpinners(), 0u);
}

TEST_F(ReleaseProtectionTest, AWardenThatCannotBeStartedIsReportedOnceAndTriedAgain)
{
    SimSetSystemMessage(OS_ERROR_NOT_ENOUGH_MEMORY,
                        "Not enough memory resources are available to process this command.\r\n");
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_START_OWN_EXECUTABLE, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_START_OWN_EXECUTABLE, 2, OS_ERROR_NOT_ENOUGH_MEMORY);
    KillInASuspension();
    ASSERT_EQ(RunService(true), SIM_KILLED_STATUS);
    OsSleep(0);

    std::vector<SimEventRecord> notStarted = EventsWithId(1825);
    ASSERT_EQ(notStarted.size(), 1u);
    EXPECT_EQ(ShownEventText(notStarted[0]),
              "The warden cannot be started: Not enough memory resources are available to "
              "process this command.  8 (0x8). It is tried again at every pass; until then "
              "threads held at an unexpected end of the service are resumed only at its next "
              "start");
    EXPECT_EQ(SimOwnExecutableStarts().size(), 1u);
    EXPECT_EQ(SuspendedSpinners(), 0u);
}

/* At a normal stop the warden is gone before the stopped report, even
 * when it takes its time to leave. */
TEST_F(ReleaseProtectionTest, TheWardenLeavesBeforeTheStoppedReport)
{
    SimScheduleControl(IN_A_SUSPENSION_MS, OS_SERVICE_CONTROL_STOP);
    /* The warden's first call after it is told to leave. */
    SimAt(IN_A_SUSPENSION_MS + 900,
          [](void *) { SimArmDelayIn(SimInRole(SIM_ROLE_WARDEN), SIM_OP_FREE_LIBRARY, 1, 700); }, nullptr);
    EXPECT_EQ(RunService(true), 1);

    std::vector<SimOwnExecutableStart> starts = SimOwnExecutableStarts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(starts[0].ended);
    std::vector<SimStatusReport> reports = SimStatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, (uint32_t)OS_SERVICE_STOPPED);
    EXPECT_GE(starts[0].endedMs, IN_A_SUSPENSION_MS + 1000 + 700);
    EXPECT_LE(starts[0].endedMs, reports.back().timeMs);
    EXPECT_EQ(SuspendedSpinners(), 0u);
}

} // namespace

namespace {

using namespace crash_release;

/* A ledger left by a dead service whose slots name a thread still held, one
 * that runs already, one that has ended and an id that another thread now
 * has: only the first is counted as resumed, the others apart by kind. */
TEST_F(ReleaseProtectionTest, TheStartCountsOnlyTheResumptionsThatTookASuspensionBack)
{
    const uint32_t DEAD = 0x4444;
    SuspendAsAnotherProgram((void *)(uintptr_t)SPINNING[0]);
    const struct {
        uint32_t threadId;
        uint64_t creation;
    } slots[] = {
        {SPINNING[0], CreationOf(SPINNING[0])},
        {SPINNING[1], CreationOf(SPINNING[1])},
        {9999, 1},
        {IDLE, CreationOf(IDLE) + 1},
    };
    std::string bytes = LedgerWithHeldSlot(1, 32768, DEAD, HOG, SPINNING[0]);
    for (size_t i = 0; i < 4; i++) {
        size_t at = 32 + 32 * i;
        uint64_t word = ((uint64_t)DEAD << 32) | 2;
        memcpy(&bytes[at], &word, 8);
        memcpy(&bytes[at + 8], &HOG, 4);
        memcpy(&bytes[at + 12], &slots[i].threadId, 4);
        memcpy(&bytes[at + 16], &slots[i].creation, 8);
    }
    SimPutFile(LEDGER_PATH, bytes);
    StartAgain();
    EXPECT_EQ(SimThreadSuspendCount(SPINNING[0]), 0u);
    std::vector<SimEventRecord> released = EventsWithId(1820);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(ShownEventText(released[0]),
              "Resumed 1 thread that the last run of the service left suspended (4 entries of "
              "the ledger; of the others: 1 not suspended, 2 ended or its id taken by another "
              "thread)");
}

} // namespace
