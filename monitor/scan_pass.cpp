/*
 * The scan pass both controllers run on: two process snapshots one
 * sampling period apart, each walked over the processes that are not
 * excluded, inside a guarded region whose clean-up closes a snapshot a
 * fault left open. What a pass records and compares is its controller's
 * (classic_scan.cpp, fine_scan.cpp).
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "release/release.h"
#include "service/service.h"

static void Walk(ProcessWalks *walks, void (*visit)(ProcessWalks *walks))
{
    BeginExclusionWalk();
    for (int more = OsProcess32First(walks->snapshot, &walks->entry); more;
         more = OsProcess32Next(walks->snapshot, &walks->entry)) {
        /* Excluded processes are never opened, nor is our warden. */
        if (IsProcessExcluded(&walks->entry) || IsWardenProcess(walks->entry.th32ProcessID))
            continue;
        visit(walks);
    }
}

bool WalkBothSnapshots(ProcessWalks *walks)
{
    walks->snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (walks->snapshot == OS_INVALID_HANDLE)
        return false;
    Walk(walks, walks->visitFirst);
    CloseHandleInSlot(&walks->snapshot);

    OsSleep(walks->periodMs);

    walks->snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (walks->snapshot == OS_INVALID_HANDLE)
        return false;
    Walk(walks, walks->visitSecond);
    CloseHandleInSlot(&walks->snapshot);
    return true;
}

void CountFirstSample(int32_t *count, uint32_t capacity)
{
    (*count)++;
    if ((uint32_t)*count == capacity) {
        LogCatalogueEvent(EV_PROCESS_OVERFLOW);
        /* The last entry is overwritten from now on, and never searched. */
        *count = (int32_t)capacity - 1;
    }
}

int RunScanPass(bool haveTable, ProcessWalks *walks, OsRegion region)
{
    /* Without a table the pass fails at its first step, as the zeroing of a
     * missing table would fault. */
    if (!haveTable) {
        LogCatalogueEvent(EV_PROCESS_LIST_EXCEPTION);
        return 0;
    }
    walks->snapshot = OS_INVALID_HANDLE;
    int ran = OsRunGuarded(region, walks);
    CloseHandleAfterFault(&walks->snapshot, EV_PROCESS_LIST_EXCEPTION);
    if (!ran)
        LogCatalogueEvent(EV_PROCESS_LIST_EXCEPTION);
    return ran;
}
