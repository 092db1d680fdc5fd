/* The machine of the crash-release runs: a hog with two spinning threads
 * and an idle one, the service run with or without its warden, and what
 * the runs look at afterwards. */
#ifndef LARKSPIRE_TEST_CRASH_RELEASE_FIXTURE_H
#define LARKSPIRE_TEST_CRASH_RELEASE_FIXTURE_H

#include "tests/native/reliability/reliability_fixture.h"

#include <algorithm>
#include <cstring>

namespace crash_release {

inline const char LEDGER_PATH[] = "C:\\Program Files\\Larkspire CPU\\LarkspireCPU.ledger";
inline const uint32_t HOG = 200;
inline const uint32_t SPINNING[] = {600, 604};
inline const uint32_t IDLE = 608;
inline const uint64_t STOP_MS = 45000;

/* Each throttle's duty cycle starts on a multiple of 500 ms and, at the
 * default threshold, suspends its target for the first 425 ms of it. */
inline const uint64_t IN_A_SUSPENSION_MS = 40250;
inline const uint64_t BETWEEN_SUSPENSIONS_MS = 40460;

/* Slots of the ledger that are not free. */
inline int BusySlots()
{
    std::string bytes = SimSharedFileBytes(LEDGER_PATH);
    int busy = 0;
    for (size_t at = 32; at + 32 <= bytes.size(); at += 32) {
        uint64_t word;
        memcpy(&word, bytes.data() + at, sizeof word);
        busy += word != 0;
    }
    return busy;
}

/* Slots in that state (1 owned, 2 held, 3 releasing). */
inline int SlotsInState(uint32_t state)
{
    std::string bytes = SimSharedFileBytes(LEDGER_PATH);
    int found = 0;
    for (size_t at = 32; at + 32 <= bytes.size(); at += 32) {
        uint32_t slotState;
        memcpy(&slotState, bytes.data() + at, sizeof slotState);
        found += slotState == state;
    }
    return found;
}

inline uint32_t SuspendedSpinners()
{
    uint32_t suspended = 0;
    for (uint32_t threadId : SPINNING)
        suspended += SimThreadSuspendCount(threadId) > 0;
    return suspended;
}

/* Another program (a debugger, a backup tool) suspends a thread. */
inline void SuspendAsAnotherProgram(void *threadId)
{
    OsModule kernel32 = OsLoadLibrary("kernel32.dll");
    auto openThread = (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    OsHandle thread = openThread(OS_THREAD_SUSPEND_RESUME, 0, (uint32_t)(uintptr_t)threadId);
    OsSuspendThread(thread);
    OsCloseHandle(thread);
    OsFreeLibrary(kernel32);
}

/* The creation time a releaser checks a thread by. */
inline uint64_t CreationOf(uint32_t threadId)
{
    OsModule kernel32 = OsLoadLibrary("kernel32.dll");
    auto openThread = (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    OsHandle thread = openThread(OS_THREAD_QUERY_INFORMATION, 0, threadId);
    uint64_t creation = 0, exit, kernel, user;
    OsGetThreadTimes(thread, &creation, &exit, &kernel, &user);
    OsCloseHandle(thread);
    OsFreeLibrary(kernel32);
    return creation;
}

/* A ledger's bytes, as the service writes them, of version and size, with
 * one held slot: the thread of processId, held by owner. */
inline std::string LedgerWithHeldSlot(uint32_t version, size_t size, uint32_t owner,
                                      uint32_t processId, uint32_t threadId)
{
    std::string bytes(size, '\0');
    const uint32_t header[5] = {0x474C4B4Cu, version, 1023, 32, owner};
    memcpy(&bytes[0], header, std::min(size, sizeof header));
    if (size >= 64) {
        uint64_t word = ((uint64_t)owner << 32) | 2;
        uint64_t creation = CreationOf(threadId);
        memcpy(&bytes[32], &word, 8);
        memcpy(&bytes[40], &processId, 4);
        memcpy(&bytes[44], &threadId, 4);
        memcpy(&bytes[48], &creation, 8);
    }
    return bytes;
}

inline void Kill(void *) { SimKillService(); }
inline void KillWarden(void *) { SimKillOwnExecutables(); }

inline int WardensRunning()
{
    int running = 0;
    for (const SimOwnExecutableStart &start : SimOwnExecutableStarts())
        running += !start.ended;
    return running;
}

/* What the probe saw half a second after a start, before the first pass. */
inline uint32_t suspendedAfterStart;
inline void ProbeAfterStart(void *) { suspendedAfterStart = SuspendedSpinners(); }

class CrashReleaseTest : public ReliabilityTest {
protected:
    void SetUp() override
    {
        ReliabilityTest::SetUp();
        InstallService(2);
        SimAddProcess(HOG, "hog.exe", "user", "DESK");
        for (uint32_t threadId : SPINNING)
            SimAddThread(HOG, threadId, 1000);
        SimAddThread(HOG, IDLE, 0);
    }

    /* The service as the service manager starts it; with a warden, the
     * copies of our executable it starts run the program too. */
    static int RunService(bool withWarden)
    {
        SimSetOwnExecutableEntry(withWarden ? ProgramMain : nullptr);
        return RunServiceProgram();
    }

    /* The next start after a death: a new process, probed before its first
     * pass, stopped two seconds in. */
    static void StartAgain()
    {
        ResetServiceHostState();
        ResetMonitorState();
        ResetWatches();
        uint64_t startMs = SimNowMs();
        SimAt(startMs + 500, ProbeAfterStart, nullptr);
        SimScheduleControl(startMs + 2000, OS_SERVICE_CONTROL_STOP);
        suspendedAfterStart = 99;
        EXPECT_EQ(RunService(false), 1);
    }
};

} // namespace crash_release

#endif
