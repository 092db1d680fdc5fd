/* The seam's process list on the simulation; the same checks run on the
 * Win32 backend under Wine (tests/wine/process_query_probe.cpp). */
#include "tests/contract/process_query_contract.h"
#include "tests/native/sim_fixture.h"

namespace {

// Checks the process list that the simulation reports. One test hands a set of processes to the
// shared contract check, which reports through the callback here; the other walks a queried buffer
// itself and compares single fields. Both create processes and threads first, then let the virtual
// clock run, since processor time builds up only as simulated time passes.
void ExpectHolds(bool holds, const char *what) { EXPECT_TRUE(holds) << what; }

class ProcessQueryContractTest : public SimTest {};

TEST_F(ProcessQueryContractTest, HoldsOnTheSimulationWithNamesOutsideTheCodePage)
{
    SimAddProcess(200, "plain.exe", "alice", "DESK");
    SimAddThread(200, 201, 10);
    SimAddThread(200, 202, 0);
    SimAddProcess(300, "\xCE\xA9mega.exe", "alice", "DESK");   /* U+03A9 */
    SimAddThread(300, 301, 500);
    SimAddProcess(400, "caf\xC3\xA9.exe", "bob", "DESK");      /* U+00E9 */
    SimAddProcess(500, "\xE4\xB8\xAD.exe", "bob", "DESK");     /* U+4E2D */
    OsSleep(1000);
    // A name comes back in the code page: U+03A9 falls to the similar letter O, U+00E9 becomes the
    // single byte E9, and U+4E2D, having no counterpart, becomes a question mark.
    const char *const expected[] = {"plain.exe", "Omega.exe", "caf\xE9.exe", "?.exe",
                                    "LarkspireCPU.exe"};
    CheckProcessQueryContract(ExpectHolds, expected, 5);
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_EQ(SimLiveAllocationCount(), 0);
}

TEST_F(ProcessQueryContractTest, EachProcessCarriesItsTimesThreadsAndSession)
{
    SimAddProcess(200, "two.exe", "alice", "DESK");
    // Loads are thousandths of one processor: 250 and 500 over 2 s give 1.5 s, or 15000000 units
    // of 100 ns.
    SimAddThread(200, 201, 250);
    SimAddThread(200, 202, 500);
    SimSetProcessSession(200, 4);
    OsSleep(2000);
    // Ending the thread after the sleep keeps its 1 s in the process total while the live count
    // drops to one.
    SimEndThread(202);
    uint64_t buffer[256];
    uint32_t needed = 0;
    ASSERT_EQ(OsQuerySystemProcesses(buffer, sizeof buffer, &needed), 1);
    // The cursor must start at zero; each call moves it on, and the simulation's own process comes
    // first.
    uint32_t cursor = 0;
    OsSystemProcess own, two;
    ASSERT_EQ(OsNextSystemProcess(buffer, sizeof buffer, &cursor, &own), 1);
    ASSERT_EQ(OsNextSystemProcess(buffer, sizeof buffer, &cursor, &two), 1);
    EXPECT_EQ(own.processId, SimOwnProcessId());
    EXPECT_EQ(own.sessionId, 0u);
    EXPECT_EQ(two.processId, 200u);
    EXPECT_STREQ(two.imageName, "two.exe");
    EXPECT_EQ(two.threadCount, 1u) << "live threads only";
    EXPECT_EQ(two.sessionId, 4u);
    EXPECT_EQ(two.creation100ns, 0u);
    /* Three quarters of a processor for 2 s, the ended thread's time included. */
    EXPECT_EQ(two.kernel100ns + two.user100ns, 15000000u);
    EXPECT_GT(two.kernel100ns, 0u);
}

} // namespace
