/* The simulated machine's processes, threads, tokens, atoms, environment
 * and started processes, as the service relies on them. */
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

// Keeps the library from which OpenThread is looked up at run time. The loaded module counts as an
// open handle, so tests that resolve the function end with a count of 1 and not 0.
class MachineTest : public SimTest {
protected:
    OsModule kernel32 = nullptr;

    // Overwrites kernel32 on each call, so a test should call it once. The upper-case name shows
    // that the library is found in any letter case.
    OsOpenThreadFunction ResolveOpenThread()
    {
        kernel32 = OsLoadLibrary("KERNEL32.DLL");
        EXPECT_NE(kernel32, nullptr);
        return (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    }
    void TearDown() override
    {
        // Null in tests that never resolved OpenThread. The module is released before the base
        // class takes the simulation down.
        if (kernel32)
            OsFreeLibrary(kernel32);
        SimTest::TearDown();
    }
};

// Windows gives these times in units of 100 ns, so 1 ms is 10000 of them. Kernel and user time
// start at 0 so that a failed read does not add garbage to the sum.
uint64_t ThreadTime100ns(OsHandle thread)
{
    uint64_t creation, exit, kernel = 0, user = 0;
    EXPECT_TRUE(OsGetThreadTimes(thread, &creation, &exit, &kernel, &user));
    return kernel + user;
}

uint64_t ProcessTime100ns(OsHandle process)
{
    uint64_t creation, exit, kernel = 0, user = 0;
    EXPECT_TRUE(OsGetProcessTimes(process, &creation, &exit, &kernel, &user));
    return kernel + user;
}

// Turns a point on the virtual clock into a duration. The time must not have passed already: the
// unsigned difference would wrap round to a very long sleep.
void SleepUntil(uint64_t atMs) { OsSleep((uint32_t)(atMs - SimNowMs())); }

// Run by SimAt at 2000 ms, when the test has the thread suspended, so the new demand shows only
// after the resume.
void RaiseDemandOf11(void *) { SimSetThreadDemand(11, 1000); }

// Demand is CPU time in ms per 1000 ms of virtual time. At 250 the first second yields 250 ms. The
// thread is then suspended until 3000 and gains nothing, although its demand changes meanwhile.
TEST_F(MachineTest, CpuTimeAccruesAtDemandOnlyWhileNotSuspended)
{
    SimAddProcess(10, "spin.exe", "alice", "LAB");
    SimAddThread(10, 11, 250);
    SimAt(2000, RaiseDemandOf11, nullptr);
    OsHandle thread = ResolveOpenThread()(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION,
                                          0, 11);
    ASSERT_NE(thread, nullptr);

    SleepUntil(1000);
    EXPECT_EQ(SimThreadCpuMs(11), 250u);
    EXPECT_EQ(ThreadTime100ns(thread), 250u * 10000);

    EXPECT_EQ(OsSuspendThread(thread), 0u);         /* 250 ms so far, then none until 3000 */
    SleepUntil(3000);
    EXPECT_EQ(SimThreadCpuMs(11), 250u);
    EXPECT_EQ(OsResumeThread(thread), 1u);
    // 500 ms at the new demand of 1000 add 500 to the 250 from before the suspension.
    SleepUntil(3500);                               /* the demand rose to 1000 at 2000 */
    EXPECT_EQ(SimThreadCpuMs(11), 750u);
    EXPECT_EQ(ThreadTime100ns(thread), 750u * 10000);

    // The excess is cut to 1000, so the next 500 ms add 500 and make 1250; uncut they would add
    // 2500.
    SimSetThreadDemand(11, 5000);                   /* one thread, one processor at most */
    SleepUntil(4000);
    EXPECT_EQ(SimThreadCpuMs(11), 1250u);
    OsCloseHandle(thread);
}

// Thread 21 runs for one second at full demand and ends with 1000 ms. Thread 22 runs for two
// seconds at half demand and has 1000 ms too, so the process stands at 2000.
TEST_F(MachineTest, ProcessTimeSumsItsThreadsEndedOnesIncluded)
{
    SimAddProcess(20, "app.exe", "alice", "LAB");
    SimAddThread(20, 21, 1000);
    SimAddThread(20, 22, 500);
    OsHandle process = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, 20);
    ASSERT_NE(process, nullptr);

    SleepUntil(1000);
    SimEndThread(21);
    SleepUntil(2000);
    EXPECT_EQ(SimThreadCpuMs(21), 1000u);
    EXPECT_EQ(SimProcessCpuMs(20), 2000u);
    EXPECT_EQ(ProcessTime100ns(process), 2000u * 10000);

    SimEndProcess(20);
    SleepUntil(3000);
    /* The handle still reads the ended process; a new open fails. */
    EXPECT_EQ(ProcessTime100ns(process), 2000u * 10000);
    EXPECT_EQ(OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, 20), nullptr);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_INVALID_PARAMETER);

    /* A new process under the old id starts from nothing. */
    SimAddProcess(20, "other.exe", "bob", "LAB");
    SimAddThread(20, 21, 100);
    SleepUntil(4000);
    // One second at a demand of 100. Neither the 2000 ms of the old process nor the time of the
    // old thread 21 is carried over, though both ids are the same and a handle to the old process
    // is still open.
    EXPECT_EQ(SimProcessCpuMs(20), 100u);
    OsCloseHandle(process);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

// Walks a snapshot from first to last entry and returns ids and image names in the order found.
// The walk has to end with last error 18, which tells a list that is used up from a call that
// failed.
std::vector<std::pair<uint32_t, std::string>> Processes(OsHandle snapshot)
{
    std::vector<std::pair<uint32_t, std::string>> list;
    OsProcessEntry entry;
    for (int more = OsProcess32First(snapshot, &entry); more;
         more = OsProcess32Next(snapshot, &entry))
        list.push_back({entry.th32ProcessID, entry.szExeFile});
    EXPECT_EQ(OsGetLastError(), 18u);
    return list;
}

TEST_F(MachineTest, SnapshotsCopyTheMomentInCreationOrderAndIdsAreReused)
{
    // Id 40 is added before 30, so that creation order and numeric order differ and the lists
    // below show which one is used.
    SimAddProcess(40, "a.exe", "alice", "LAB");
    SimAddProcess(30, "b.exe", "bob", "LAB");
    SimAddThread(40, 41, 0, 2);
    SimAddThread(30, 31, 0);
    SimAddThread(40, 42, 0);
    OsHandle before = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);

    SimEndProcess(40);
    // The id is taken again at once. The earlier snapshot must go on showing a.exe, while the
    // later one lists c.exe after b.exe, as the newest process.
    SimAddProcess(40, "c.exe", "carol", "LAB");
    OsHandle after = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS | OS_TH32CS_SNAPTHREAD, 0);

    using List = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ(Processes(before), (List{{1000, "LarkspireCPU.exe"}, {40, "a.exe"}, {30, "b.exe"}}));
    EXPECT_EQ(Processes(after), (List{{1000, "LarkspireCPU.exe"}, {30, "b.exe"}, {40, "c.exe"}}));

    // The first entry is the service's own process, so one step further leads to a.exe, which had
    // threads 41 and 42 when the snapshot was taken.
    OsProcessEntry entry;
    ASSERT_TRUE(OsProcess32First(before, &entry));
    ASSERT_TRUE(OsProcess32Next(before, &entry));
    EXPECT_EQ(entry.cntThreads, 2u);

    /* Thread entries: the service's own main thread, then the live records. */
    std::vector<std::pair<uint32_t, uint32_t>> threads;
    OsThreadEntry32 thread;
    for (int more = OsThread32First(after, &thread); more; more = OsThread32Next(after, &thread)) {
        if (thread.th32OwnerProcessID != SimOwnProcessId()) {
            threads.push_back({thread.th32ThreadID, thread.th32OwnerProcessID});
        } else {
            // Checked at each of the service's threads: none may appear once a thread of another
            // process has been listed.
            EXPECT_EQ(threads.size(), 0u) << "own threads come first";
        }
    }
    EXPECT_EQ(OsGetLastError(), 18u);
    // Threads 41 and 42 ended with the old process 40, and its successor was given none, which
    // leaves only 31.
    EXPECT_EQ(threads, (std::vector<std::pair<uint32_t, uint32_t>>{{31, 30}}));
    // A snapshot holds only the kinds asked for, so looking for processes in this one fails.
    OsHandle threadsOnly = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPTHREAD, 0);
    EXPECT_FALSE(OsProcess32First(threadsOnly, &entry));

    OsCloseHandle(before);
    OsCloseHandle(after);
    OsCloseHandle(threadsOnly);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

// A refusal reports access denied. An id that has ended and one that never existed both report an
// invalid parameter, so a caller cannot tell these two apart.
TEST_F(MachineTest, OpensFailAsWindowsDoes)
{
    SimAddProcess(50, "app.exe", "alice", "LAB");
    SimAddThread(50, 51, 1000);
    SimAddThread(50, 52, 1000);
    SimAddProcess(60, "gone.exe", "alice", "LAB");
    SimAddThread(60, 61, 1000);
    SimEndProcess(60);
    SimRefuseOpenProcess(50, true);
    SimRefuseOpenThread(52, true);
    OsOpenThreadFunction openThread = ResolveOpenThread();
    ASSERT_NE(openThread, nullptr);

    struct {
        const char *what;
        bool thread;
        uint32_t id;
        uint32_t error;
    } cases[] = {
        {"refused process", false, 50, OS_ERROR_ACCESS_DENIED},
        {"ended process", false, 60, OS_ERROR_INVALID_PARAMETER},
        {"no such process", false, 70, OS_ERROR_INVALID_PARAMETER},
        {"refused thread", true, 52, OS_ERROR_ACCESS_DENIED},
        {"ended thread", true, 61, OS_ERROR_INVALID_PARAMETER},
        {"no such thread", true, 71, OS_ERROR_INVALID_PARAMETER},
    };
    for (auto &c : cases) {
        // Cleared before each open, so that the code read afterwards cannot be left from the case
        // before.
        OsSetLastError(0);
        OsHandle handle = c.thread ? openThread(OS_THREAD_QUERY_INFORMATION, 0, c.id)
                                   : OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, c.id);
        EXPECT_EQ(handle, nullptr) << c.what;
        EXPECT_EQ(OsGetLastError(), c.error) << c.what;
    }

    /* A handle does only what its access allows. */
    OsHandle queryOnly = openThread(OS_THREAD_QUERY_INFORMATION, 0, 51);
    OsHandle suspendOnly = openThread(OS_THREAD_SUSPEND_RESUME, 0, 51);
    EXPECT_EQ(OsSuspendThread(queryOnly), 0xFFFFFFFFu);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_ACCESS_DENIED);
    uint64_t t1, t2, t3, t4;
    EXPECT_FALSE(OsGetThreadTimes(suspendOnly, &t1, &t2, &t3, &t4));
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_ACCESS_DENIED);
    // A priority may be negative or zero, so failure has a special value of its own.
    EXPECT_EQ(OsGetThreadPriority(suspendOnly), OS_THREAD_PRIORITY_ERROR_RETURN);
    OsCloseHandle(queryOnly);
    OsCloseHandle(suspendOnly);

    // Affects later lookups by name: the same module that gave the pointer above now finds nothing
    // under it.
    SimSetOpenThreadResolvable(false);
    EXPECT_EQ(OsGetProcAddress(kernel32, "OpenThread"), nullptr);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(OsLoadLibrary("user32.dll"), nullptr);
    EXPECT_EQ(SimOpenHandleCount(), 1); /* kernel32 */
}

TEST_F(MachineTest, SuspendCountsAndAThreadThatEnded)
{
    SimAddProcess(80, "app.exe", "alice", "LAB");
    SimAddThread(80, 81, 1000, -1);
    // The access has to cover both suspending and querying, because this one handle is used to
    // suspend the thread and to read its priority and times.
    OsHandle thread = ResolveOpenThread()(0x42, 0, 81);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(OsGetThreadPriority(thread), -1);

    // Suspend and resume return the count as it was before the call. Two suspensions give 0 and 1,
    // the resumes then 2 and 1, and the thread runs again once the count is back at zero.
    EXPECT_EQ(OsSuspendThread(thread), 0u);
    EXPECT_EQ(OsSuspendThread(thread), 1u);
    EXPECT_EQ(SimThreadSuspendCount(81), 2u);
    EXPECT_EQ(OsResumeThread(thread), 2u);
    EXPECT_EQ(OsResumeThread(thread), 1u);
    EXPECT_EQ(OsResumeThread(thread), 0u) << "resuming a running thread changes nothing";
    // The suspensions took no virtual time, so the thread has run at full demand from 0 to 400 ms.
    SleepUntil(400);
    SimEndThread(81);

    // An ended thread can be neither suspended nor resumed, though the handle is still open and
    // its times can still be read.
    EXPECT_EQ(OsSuspendThread(thread), 0xFFFFFFFFu);
    EXPECT_EQ(OsResumeThread(thread), 0xFFFFFFFFu);
    EXPECT_EQ(ThreadTime100ns(thread), 400u * 10000) << "times stay readable";
    OsCloseHandle(thread);
}

uint32_t ParkedEntry(void *) { return 0; }

TEST_F(MachineTest, OwnThreadsArePrioritisedAndResumedThroughTheirHandles)
{
    EXPECT_TRUE(OsSetThreadPriority(OsGetCurrentThread(), OS_THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(SimOwnThreadPriority("main"), OS_THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(OsGetThreadPriority(OsGetCurrentThread()), OS_THREAD_PRIORITY_HIGHEST);
    // A priority outside the accepted values is refused.
    EXPECT_FALSE(OsSetThreadPriority(OsGetCurrentThread(), 7));

    // The last argument starts the thread suspended, which the resume below confirms by returning
    // a count of 1. That way its priority is set before it runs any code.
    OsHandle started = OsBeginThread(4096, ParkedEntry, nullptr, 1);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(OsSetThreadPriority(started, -2));
    EXPECT_EQ(OsGetThreadPriority(started), -2);
    EXPECT_EQ(OsResumeThread(started), 1u);
    // Lets the thread run to its end, so that the ended flag read next is settled.
    OsWaitForMultipleObjects(1, &started, 0, OS_INFINITE);
    EXPECT_TRUE(SimThreads().back().ended);
    OsCloseHandle(started);
}

TEST_F(MachineTest, AtomsIgnoreCaseAndCountReferences)
{
    uint16_t atom = OsAddAtom("Notepad.exe");
    // Windows numbers string atoms from 0xC000 up, so a smaller value, 0 included, would mean
    // failure.
    EXPECT_GE(atom, 0xC000);
    // Adding the same name in other letters returns the same atom and counts a second reference.
    // The list further down keeps the spelling of the first add.
    EXPECT_EQ(OsAddAtom("NOTEPAD.EXE"), atom);
    EXPECT_EQ(OsFindAtom("notepad.EXE"), atom);
    uint16_t marker = OsAddAtom("CRID-52");
    EXPECT_NE(marker, atom);
    EXPECT_EQ(SimAtomNames(), (std::vector<std::string>{"CRID-52", "Notepad.exe"}));

    // Deleting returns 0 on success and the atom itself on failure, the reverse of most calls
    // here. With two references it takes two deletions before the name is gone.
    EXPECT_EQ(OsDeleteAtom(atom), 0);
    EXPECT_EQ(OsFindAtom("notepad.exe"), atom) << "one reference is left";
    EXPECT_EQ(OsDeleteAtom(atom), 0);
    EXPECT_EQ(OsFindAtom("notepad.exe"), 0);
    EXPECT_EQ(OsDeleteAtom(atom), atom) << "a deleted atom cannot be deleted again";
    EXPECT_EQ(OsDeleteAtom(0), 0);
    EXPECT_EQ(SimAtomNames(), (std::vector<std::string>{"CRID-52"}));
    // One character more than the 255 an atom name may have.
    EXPECT_EQ(OsAddAtom(std::string(256, 'x').c_str()), 0);
}

TEST_F(MachineTest, EnvironmentReportsLengthsAndNeededSizes)
{
    ASSERT_TRUE(OsSetEnvironmentVariable("PID-52", "12"));
    char buffer[24];
    // A known filler makes visible whether a call wrote to the buffer.
    memset(buffer, '#', sizeof buffer);
    // The result has two meanings. "12" needs 3 bytes with its NUL, so a size of 2 returns 3, the
    // size needed; a size of 3 returns 2, the length copied. A result not below the given size
    // therefore means that nothing usable was written.
    EXPECT_EQ(OsGetEnvironmentVariable("pid-52", buffer, 2), 3u) << "size with NUL";
    EXPECT_EQ(buffer[0], '#') << "untouched when it does not fit";
    EXPECT_EQ(OsGetEnvironmentVariable("pid-52", buffer, 3), 2u) << "length without NUL";
    EXPECT_STREQ(buffer, "12");

    // Replaces the value, but the variable keeps the spelling under which it was first set, as the
    // list shows.
    EXPECT_TRUE(OsSetEnvironmentVariable("Pid-52", "3"));
    EXPECT_TRUE(OsSetEnvironmentVariable("PID-7", "1"));
    EXPECT_EQ(SimEnvironment(), (std::vector<std::string>{"PID-52=3", "PID-7=1"}));

    // A null value removes the variable. Reading it then returns 0, and last error 203 says that
    // it is missing.
    EXPECT_TRUE(OsSetEnvironmentVariable("PID-52", nullptr));
    EXPECT_EQ(OsGetEnvironmentVariable("PID-52", buffer, sizeof buffer), 0u);
    EXPECT_EQ(OsGetLastError(), 203u);
    EXPECT_EQ(SimEnvironment(), (std::vector<std::string>{"PID-7=1"}));
}

// The adjusting call returns true even when the privilege was not granted. Only the last error
// tells, so a caller has to read it after a success too.
TEST_F(MachineTest, DebugPrivilegeIsJudgedByTheLastError)
{
    OsLuid luid;
    EXPECT_FALSE(OsLookupPrivilegeValue("SeNoSuchPrivilege", &luid));
    EXPECT_EQ(OsGetLastError(), 1313u);
    ASSERT_TRUE(OsLookupPrivilegeValue("SeDebugPrivilege", &luid));

    OsHandle token;
    ASSERT_TRUE(OsOpenProcessToken(OsGetCurrentProcess(), 0x28, &token));
    SimSetAdjustPrivilegeError(OS_ERROR_NOT_ALL_ASSIGNED);
    EXPECT_TRUE(OsAdjustTokenPrivilege(token, &luid, OS_SE_PRIVILEGE_ENABLED));
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(SimDebugPrivilegeEnabled());

    SimSetAdjustPrivilegeError(0);
    // Planted so that the 0 read below proves that the call sets the last error on success and
    // does not merely leave it alone.
    OsSetLastError(99);
    EXPECT_TRUE(OsAdjustTokenPrivilege(token, &luid, OS_SE_PRIVILEGE_ENABLED));
    EXPECT_EQ(OsGetLastError(), 0u);
    EXPECT_TRUE(SimDebugPrivilegeEnabled());
    OsCloseHandle(token);
}

// The names are filled in only when found is true. The error counts only when it is false, being
// whatever the last call left.
struct Owner {
    bool found;
    std::string user, domain;
    uint32_t error;
};

/* The owner lookup the way the service makes it, with 64-byte buffers. */
Owner LookUpOwner(uint32_t processId)
{
    Owner owner = {false, "", "", 0};
    OsHandle process = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, processId), token = nullptr;
    char tokenUser[64], name[64], domain[64];
    uint32_t length, nameCount = 64, domainCount = 64;
    // The chain stops at the first step that fails, so the last error read next belongs to that
    // step.
    owner.found = process && OsOpenProcessToken(process, OS_TOKEN_QUERY, &token) &&
                  OsGetTokenUser(token, tokenUser, sizeof tokenUser, &length) &&
                  OsLookupAccountSid(OsTokenUserSid(tokenUser), name, &nameCount, domain,
                                     &domainCount);
    // Read before the handles are closed, since closing may change the last error.
    owner.error = OsGetLastError();
    if (owner.found) {
        owner.user = name;
        owner.domain = domain;
        // On success the count comes back as the length without the NUL.
        EXPECT_EQ(nameCount, owner.user.size());
    }
    if (token)
        OsCloseHandle(token);
    if (process)
        OsCloseHandle(process);
    return owner;
}

TEST_F(MachineTest, ProcessOwnersAndTheirFailures)
{
    SimAddProcess(90, "app.exe", "alice", "LAB");
    // 64 letters and a NUL need 65 bytes, one more than the lookup's buffer has. The process and
    // its token open normally and only the account lookup fails.
    SimAddProcess(91, "long.exe", std::string(64, 'u'), "LAB");
    SimAddProcess(92, "refused.exe", "alice", "LAB");
    SimAddProcess(93, "ended.exe", "alice", "LAB");
    SimRefuseOpenProcess(92, true);
    SimEndProcess(93);

    struct {
        uint32_t processId;
        Owner expected;
    } cases[] = {
        {90, {true, "alice", "LAB", 0}},
        {SimOwnProcessId(), {true, "SYSTEM", "NT AUTHORITY", 0}},
        {91, {false, "", "", OS_ERROR_INSUFFICIENT_BUFFER}},
        {92, {false, "", "", OS_ERROR_ACCESS_DENIED}},
        {93, {false, "", "", OS_ERROR_INVALID_PARAMETER}},
    };
    for (auto &c : cases) {
        Owner owner = LookUpOwner(c.processId);
        EXPECT_EQ(owner.found, c.expected.found) << c.processId;
        EXPECT_EQ(owner.user, c.expected.user) << c.processId;
        EXPECT_EQ(owner.domain, c.expected.domain) << c.processId;
        // After a successful lookup the last error has no meaning, so the 0 in those table rows is
        // not compared.
        if (!c.expected.found) {
            EXPECT_EQ(owner.error, c.expected.error) << c.processId;
        }
    }
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(MachineTest, TokenUserNeedsItsSizeAndOutlivesTheProcess)
{
    SimAddProcess(95, "app.exe", "alice", "LAB");
    OsHandle process = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, 95), token, queryless;
    ASSERT_TRUE(OsOpenProcessToken(process, OS_TOKEN_QUERY, &token));
    // Opened without the right to query, to show that a token too does only what its access
    // allows.
    ASSERT_TRUE(OsOpenProcessToken(process, OS_TOKEN_ADJUST_PRIVILEGES, &queryless));
    // Both tokens are open by now. Everything after this reads from a token whose process has
    // ended.
    SimEndProcess(95);

    char tokenUser[64];
    uint32_t length = 0;
    // One byte less than needed. The call fails and puts the required 44 into length, so a caller
    // can try again with the right size.
    EXPECT_FALSE(OsGetTokenUser(token, tokenUser, 43, &length));
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 44u);
    EXPECT_FALSE(OsGetTokenUser(queryless, tokenUser, sizeof tokenUser, &length));
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_ACCESS_DENIED);
    ASSERT_TRUE(OsGetTokenUser(token, tokenUser, sizeof tokenUser, &length));

    // Five bytes hold "alice" but not its NUL. The failed lookup returns both needed sizes with
    // the NUL counted, 6 and 4, even though the domain would have fitted.
    char name[5], domain[64];
    uint32_t nameCount = sizeof name, domainCount = sizeof domain;
    EXPECT_FALSE(OsLookupAccountSid(OsTokenUserSid(tokenUser), name, &nameCount, domain,
                                    &domainCount));
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameCount, 6u);
    EXPECT_EQ(domainCount, 4u);
    char wide[6];
    // Both counts were overwritten by the failed call. The name's is set to the new buffer's size;
    // the domain's stays at 4, just enough for "LAB" and its NUL. Success then returns 3, the
    // length alone.
    nameCount = sizeof wide;
    ASSERT_TRUE(OsLookupAccountSid(OsTokenUserSid(tokenUser), wide, &nameCount, domain,
                                   &domainCount));
    EXPECT_STREQ(wide, "alice");
    EXPECT_STREQ(domain, "LAB");
    EXPECT_EQ(domainCount, 3u);
    OsCloseHandle(token);
    OsCloseHandle(queryless);
    OsCloseHandle(process);
}

// Windows heeds the show value only when the flag beside it is set, so the two belong together.
OsStartupInfo Hidden() { return {OS_STARTF_USESHOWWINDOW, OS_SW_HIDE}; }

TEST_F(MachineTest, StartedProcessesAreRecordedWithTheEnvironmentOfTheirMoment)
{
    OsSetEnvironmentVariable("PID-52", "2");
    SimSetStartedProcessRunMs(300);
    SleepUntil(100);
    // An array and not a literal, because the call takes a command line that it may write to.
    char commandLine[] = "notify app.exe 37% PID=52 TID=56 alice";
    OsStartupInfo startup = Hidden();
    OsProcessInformation info;
    ASSERT_TRUE(OsCreateProcess(nullptr, commandLine, 1, 0, nullptr, &startup, &info));
    // Removed right after the start. The record must still list PID-52=2, which shows that the
    // environment is copied when the process starts.
    OsSetEnvironmentVariable("PID-52", nullptr);

    ASSERT_EQ(SimStartedProcesses().size(), 1u);
    SimStartedProcess started = SimStartedProcesses()[0];
    EXPECT_FALSE(started.hasApplicationName);
    EXPECT_EQ(started.commandLine, commandLine);
    EXPECT_TRUE(started.inheritHandles);
    EXPECT_EQ(started.creationFlags, 0u);
    EXPECT_FALSE(started.hasCurrentDirectory);
    EXPECT_EQ(started.startupFlags, (uint32_t)OS_STARTF_USESHOWWINDOW);
    EXPECT_EQ(started.showWindow, OS_SW_HIDE);
    EXPECT_EQ(started.environment, (std::vector<std::string>{"PID-52=2"}));
    EXPECT_EQ(started.timeMs, 100u);

    // Started at 100 with a running time of 300 ms, the process ends at 400, and the wait moves
    // the virtual clock to that point.
    EXPECT_EQ(OsWaitForMultipleObjects(1, &info.hProcess, 0, OS_INFINITE), OS_WAIT_OBJECT_0);
    EXPECT_EQ(SimNowMs(), 400u) << "the child ran its 300 ms";
    // A successful start hands over two handles, and the caller has to close both.
    EXPECT_TRUE(OsCloseHandle(info.hThread));
    EXPECT_TRUE(OsCloseHandle(info.hProcess));

    SimSetCreateProcessError(OS_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(OsCreateProcess(nullptr, commandLine, 1, 0, nullptr, &startup, &info));
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SimStartedProcesses().size(), 1u) << "a failed start is not a started process";
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

// Gives the call the form OsRunGuarded takes, one function with one pointer. The returned handle
// is dropped, so this fits only a call that is cut short before it opens anything.
void CallOpenThread(void *openThread) { ((OsOpenThreadFunction)openThread)(0x40, 0, 11); }

TEST_F(MachineTest, InjectedFaultsAndFailuresReachTheMachine)
{
    SimAddProcess(10, "app.exe", "alice", "LAB");
    SimAddThread(10, 11, 1000);
    OsOpenThreadFunction openThread = ResolveOpenThread();
    SimArmFaultIn(SimOnThread(11), SIM_OP_OPEN_THREAD, 1);
    EXPECT_EQ(OsRunGuarded(CallOpenThread, (void *)openThread), 0);
    EXPECT_EQ(SimCallCount(SIM_OP_OPEN_THREAD), 1u);

    SimArmFailureIn(InTestThread(), SIM_OP_CREATE_SNAPSHOT, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0), OS_INVALID_HANDLE);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SimOpenHandleCount(), 1); /* kernel32 */
}

} // namespace
