/*
 * The warden: our own executable in a second role, started by the service
 * at its start and again whenever it has ended. It waits for the service's
 * process to end and then resumes what the ledger says that process still
 * held; at a normal stop the service tells it to leave, and it ends with
 * nothing to do. It acts only for the process that handed it a handle to
 * itself, and only on the ledger file the service handed it with that
 * handle, wherever that file's path has gone: started any other way it
 * opens nothing.
 */
#include "release/ledger_layout.h"

#include <cstdlib>

int WardenMain(const char *servicePidText)
{
    char *end;
    unsigned long servicePid = strtoul(servicePidText, &end, 10);
    if (*servicePidText == 0 || *end != 0 || servicePid == 0 || servicePid > 0xFFFFFFFFul)
        return 2;
    OsHandle handed[2], ledgerFile;
    if (!OsTakeHandedOver(&handed[0], &handed[1], &ledgerFile))
        return 2;
    int status = 1;
    Ledger *ledger = nullptr;
    OsHandle mapping = nullptr;
    ReleaseOpener opener = {};
    /* Only the end of the process we were handed is the service's end. */
    if (OsGetProcessIdOfHandle(handed[0]) != servicePid)
        status = 2;
    else if ((ledger = MapHandedLedger(ledgerFile, &mapping)) &&
             ResolveReleaseOpenThread(&opener)) {
        uint32_t waited = OsWaitForMultipleObjects(2, handed, 0, OS_INFINITE);
        if (waited == OS_WAIT_OBJECT_0)
            ReleaseLedgerSlots(ledger, (uint32_t)servicePid, false, &opener);
        /* Told to leave, or without a seen end: the service may still hold
         * its targets, and it starts a new warden at its next pass. */
        status = waited == OS_WAIT_OBJECT_0 || waited == OS_WAIT_OBJECT_0 + 1 ? 0 : 1;
    }
    FreeReleaseOpenThread(&opener);
    if (ledger)
        OsUnmapSharedFile(ledger, mapping);
    OsCloseHandle(ledgerFile);
    OsCloseHandle(handed[1]);
    OsCloseHandle(handed[0]);
    return status;
}
