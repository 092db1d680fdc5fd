/*
 * Compares the system's process list, fetched into one buffer and walked with a cursor, against a
 * Toolhelp snapshot taken right after the fetch. The walk copies the records into a static table,
 * so the buffer can be freed before the comparisons, which match processes by id. This process's
 * own CPU times are read before the list, as a lower bound for what the list reports. The tables
 * are static and shared by the helpers, so two runs must not overlap.
 */
#include "tests/contract/process_query_contract.h"

#include "platform/platform.h"

#include <stdio.h>
#include <string.h>

// Bounds both static tables; the loops that fill them stop at this limit instead of writing past
// the end.
#define MAX_LISTED 4096

struct Listed {
    OsSystemProcess processes[MAX_LISTED];
    int count;
};
static Listed list;
static OsProcessEntry snapshot[MAX_LISTED];

// Returns a buffer the caller must release with OsFree, and its size in *bytes. Null means the
// query failed for a reason other than size, memory ran out, or eight tries were not enough.
static void *QueryGrown(uint32_t *bytes)
{
    uint32_t needed = 0;
    void *buffer = nullptr;
    *bytes = 0;
    // The first try passes a null buffer of 0 bytes and learns the size. Later tries are needed
    // because the list can grow between two calls.
    for (int attempt = 0; attempt < 8; attempt++) {
        if (OsQuerySystemProcesses(buffer, *bytes, &needed)) return buffer;
        if (OsGetLastError() != OS_ERROR_INSUFFICIENT_BUFFER) break;
        // The old contents are not needed, so the buffer is replaced, not resized. The new size
        // leaves room for processes started meanwhile: 80000 bytes needed become 80000 + 10000 +
        // 16384 = 106384.
        OsFree(buffer);
        *bytes = needed + needed / 8 + 16384;
        buffer = OsAllocate(*bytes);
        if (!buffer) return nullptr;
    }
    OsFree(buffer);
    return nullptr;
}

static void CheckSizeRequests(ContractCheck check)
{
    uint32_t needed = 0;
    // Cleared so that the error read below must come from this call.
    OsSetLastError(0);
    check(OsQuerySystemProcesses(NULL, 0, &needed) == 0 &&
              OsGetLastError() == OS_ERROR_INSUFFICIENT_BUFFER && needed > 0,
          "a null buffer of 0 bytes asks for the size");
    // 64 bytes, declared as 64-bit words so that the buffer is aligned for the records.
    static uint64_t small[8];
    uint32_t smallNeeded = 0;
    check(OsQuerySystemProcesses(small, sizeof small, &smallNeeded) == 0 &&
              OsGetLastError() == OS_ERROR_INSUFFICIENT_BUFFER && smallNeeded > sizeof small,
          "a buffer too small gives ERROR_INSUFFICIENT_BUFFER and a larger size");
}

// Needs the cursor where a finished walk left it, and the buffer still allocated. The 0x5A pattern
// reveals any write to the record by a refused call.
static void CheckWalkEnds(ContractCheck check, const void *buffer, uint32_t bytes, uint32_t cursor)
{
    OsSystemProcess untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    OsSystemProcess entry = untouched;
    uint32_t kept = cursor;
    check(OsNextSystemProcess(buffer, bytes, &cursor, &entry) == 0 &&
              OsGetLastError() == OS_ERROR_NO_MORE_ITEMS && cursor == kept &&
              memcmp(&entry, &untouched, sizeof entry) == 0,
          "past the last process: ERROR_NO_MORE_ITEMS, cursor and record untouched");
    // With 100000 bytes the cursor is 99996: still inside the buffer, but with 4 bytes left, too
    // few for an entry.
    uint32_t tooLate = bytes - 4;
    check(OsNextSystemProcess(buffer, bytes, &tooLate, &entry) == 0 &&
              OsGetLastError() == OS_ERROR_INVALID_PARAMETER && tooLate == bytes - 4 &&
              memcmp(&entry, &untouched, sizeof entry) == 0,
          "no room for an entry at the cursor: ERROR_INVALID_PARAMETER, cursor and record untouched");
    uint32_t beyond = bytes + 8;
    check(OsNextSystemProcess(buffer, bytes, &beyond, &entry) == 0 &&
              OsGetLastError() == OS_ERROR_INVALID_PARAMETER,
          "a cursor beyond the buffer: ERROR_INVALID_PARAMETER");
}

static int TakeSnapshot(void)
{
    OsHandle handle = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (handle == OS_INVALID_HANDLE) return -1;
    int count = 0;
    // Each entry is written at index count before it is counted. The bound keeps that index at
    // 4095 or below, so the last write still fits the table.
    for (int more = OsProcess32First(handle, &snapshot[0]); more && count < MAX_LISTED - 1;
         more = OsProcess32Next(handle, &snapshot[count]))
        count++;
    OsCloseHandle(handle);
    return count;
}

// The pointer leads into the static table and stays good until the next run refills it.
static const OsSystemProcess *FindListed(uint32_t processId)
{
    for (int i = 0; i < list.count; i++)
        if (list.processes[i].processId == processId) return &list.processes[i];
    return nullptr;
}

void CheckProcessQueryContract(ContractCheck check, const char *const *expectedNames,
                               int expectedCount)
{
    CheckSizeRequests(check);

    // Read before the list is fetched: CPU time does not run backwards, so the list must show at
    // least this much.
    uint64_t creation, exit, kernelBefore, userBefore;
    bool ownTimes = OsGetProcessTimes(OsGetCurrentProcess(), &creation, &exit, &kernelBefore,
                                      &userBefore) != 0;
    uint32_t bytes = 0;
    void *buffer = QueryGrown(&bytes);
    check(buffer != nullptr, "the list is had with a buffer grown as the system asks");
    if (!buffer) return;
    int snapshotCount = TakeSnapshot();

    // The walk starts at 0, and each successful call moves the cursor on. The call that fails
    // leaves it in place, and CheckWalkEnds takes it from there.
    uint32_t cursor = 0;
    list.count = 0;
    while (list.count < MAX_LISTED &&
           OsNextSystemProcess(buffer, bytes, &cursor, &list.processes[list.count]))
        list.count++;
    check(list.count > 1, "the list has processes");
    CheckWalkEnds(check, buffer, bytes, cursor);
    OsFree(buffer);

    const OsSystemProcess *own = FindListed(OsGetCurrentProcessId());
    check(own != nullptr && own->threadCount >= 1, "this process is listed with its threads");
    check(own && ownTimes && own->kernel100ns + own->user100ns >= kernelBefore + userBefore,
          "this process's times are at least those GetProcessTimes gave before");

    /* Processes may start or end between the two: only those in both count. */
    check(snapshotCount > 0, "a snapshot next to the list");
    int both = 0, sameName = 0, sameThreads = 0;
    for (int i = 0; i < snapshotCount; i++) {
        const OsSystemProcess *listed = FindListed(snapshot[i].th32ProcessID);
        if (!listed) continue;
        both++;
        if (strcmp(listed->imageName, snapshot[i].szExeFile) == 0)
            sameName++;
        else
            printf("  pid %u: listed [%s], snapshot [%s]\n", snapshot[i].th32ProcessID,
                   listed->imageName, snapshot[i].szExeFile);
        // Differences are counted, not failed one by one. With 50 processes in both, 40 equal
        // thread counts are enough below.
        sameThreads += listed->threadCount == snapshot[i].cntThreads ? 1 : 0;
    }
    // The snapshot is the later of the two, so a process started in between is missing from the
    // list. Two such are allowed: of 50, 48 must be found.
    check(both >= snapshotCount - 2, "the snapshot's processes are listed");
    check(sameName == both, "every process has the snapshot's ANSI name");
    /* Threads come and go between the two calls; most counts still agree. */
    check(sameThreads * 10 >= both * 8, "thread counts agree with the snapshot's");

    // The comparison is exact, including case. The message is built in a local buffer, so the
    // callback has to use it before it returns.
    for (int n = 0; n < expectedCount; n++) {
        bool found = false;
        for (int i = 0; i < list.count && !found; i++)
            found = strcmp(list.processes[i].imageName, expectedNames[n]) == 0;
        char what[320];
        snprintf(what, sizeof what, "an image listed as [%s]", expectedNames[n]);
        check(found, what);
    }
}
