/* The ledger follows its file: renamed, deleted or replaced while the
 * service runs, with its warden killed right after, and the service killed
 * at every step of the hand-over that follows. At each, a warden releases
 * every hold, and the next start finds nothing held. */
#include "tests/native/reliability/crash_release_fixture.h"

namespace {

using namespace crash_release;

const uint64_t CHANGE_MS = 36100;
const uint64_t WARDEN_KILL_MS = 36400;
const uint64_t ARM_MS = 36500;
/* The monitor's pass at 37 s starts a warden again; the keeper's check
 * comes at 38 s, as the throttles' suspensions begin, and its first call
 * is held 200 ms so that the hand-over runs while both are suspended. */
const uint32_t RESTART_DELAY_MS = 200;

enum Change { RENAMED, DELETED, REPLACED };

const std::string RENAMED_PATH = std::string(LEDGER_PATH) + ".old";

void ChangeLedger(void *change)
{
    switch ((Change)(uintptr_t)change) {
    case RENAMED:
        SimRenameFileOutside(LEDGER_PATH, RENAMED_PATH);
        break;
    case DELETED:
        SimDeleteFileOutside(LEDGER_PATH);
        break;
    case REPLACED:
        /* A ledger of the right layout and nothing held: the next start
         * would find nothing to resume. */
        SimPutFile(LEDGER_PATH, LedgerWithHeldSlot(1, 32768, 0, 0, IDLE).replace(32, 32, 32, '\0'));
        break;
    }
}

struct Step {
    const char *name;
    SimOp op;               /* SIM_OP_COUNT: killed in a suspension after the hand-over */
    uint32_t nth;           /* from ARM_MS */
};
Step armedStep;

void ArmKill(void *)
{
    SimArmDelayIn(SimInRole(SIM_ROLE_OTHER), SIM_OP_PROCESS_HAS_ENDED, 1, RESTART_DELAY_MS);
    if (armedStep.op != SIM_OP_COUNT)
        SimArmKill(armedStep.op, armedStep.nth);
}

uint32_t suspendedAtKill, suspendedInHandOver;
void ProbeBeforeKill(void *) { suspendedAtKill = SuspendedSpinners(); }
void ProbeHandOver(void *) { suspendedInHandOver = SuspendedSpinners(); }

using LedgerFollowTest = CrashReleaseTest;

TEST_F(LedgerFollowTest, EveryStepOfTheHandOverLeavesAReleaserAndNothingSuspendedAfterTheNextStart)
{
    const Step steps[] = {
        {"checking the path", SIM_OP_GET_FILE_ID_AT_PATH, 1},
        {"opening the new ledger", SIM_OP_OPEN_PRIVATE_FILE, 1},
        {"moving the other file aside", SIM_OP_MOVE_FILE, 1},
        {"reading the new file's id", SIM_OP_GET_FILE_ID, 1},
        {"mapping the new ledger", SIM_OP_MAP_SHARED_FILE, 1},
        {"starting the new warden", SIM_OP_START_OWN_EXECUTABLE, 2},
        {"telling the old warden to leave", SIM_OP_SET_EVENT, 1},
        {"letting go of the old ledger", SIM_OP_UNMAP_SHARED_FILE, 1},
        {"after the hand-over", SIM_OP_COUNT, 0},
    };
    for (Change change : {RENAMED, DELETED, REPLACED}) {
        SCOPED_TRACE(change == RENAMED ? "renamed" : change == DELETED ? "deleted" : "replaced");
        for (const Step &step : steps) {
            if (step.op == SIM_OP_MOVE_FILE && change != REPLACED)
                continue;
            SCOPED_TRACE(step.name);
            TearDown();
            SetUp();
            armedStep = step;
            SimAt(CHANGE_MS, ChangeLedger, (void *)(uintptr_t)change);
            SimAt(WARDEN_KILL_MS, KillWarden, nullptr);
            SimAt(ARM_MS, ArmKill, nullptr);
            SimAt(IN_A_SUSPENSION_MS - 1, ProbeBeforeKill, nullptr);
            SimAt(38000 + RESTART_DELAY_MS / 2, ProbeHandOver, nullptr);
            suspendedAtKill = 99;
            if (step.op == SIM_OP_COUNT)
                SimAt(IN_A_SUSPENSION_MS, Kill, nullptr);
            ASSERT_EQ(RunService(true), SIM_KILLED_STATUS);
            EXPECT_EQ(SimArmedCount(), 0) << "the kill was reached";
            if (step.op != SIM_OP_COUNT) {
                EXPECT_LT(SimNowMs(), 38000u + RESTART_DELAY_MS + 1);
                EXPECT_EQ(suspendedAtKill, 99u) << "killed in the hand-over, not after";
                EXPECT_EQ(suspendedInHandOver, 2u);
            } else {
                EXPECT_EQ(suspendedAtKill, 2u);
                EXPECT_EQ(BusySlots(), 2) << "the new ledger at the path lists both holds";
            }
            OsSleep(0);
            EXPECT_EQ(SuspendedSpinners(), 0u) << "a warden released at once";
            OsSleep(1000);
            EXPECT_EQ(WardensRunning(), 0);
            StartAgain();
            for (uint32_t threadId : SPINNING)
                EXPECT_EQ(SimThreadSuspendCount(threadId), 0u) << "thread " << threadId;
            EXPECT_EQ(BusySlots(), 0);
            if (step.op != SIM_OP_GET_FILE_ID_AT_PATH) {
                EXPECT_EQ(EventsWithId(1827).size(), 1u);
            }
        }
    }
}

}
