/*
 * The service's hold on its ledger and warden, shared by the files that
 * open, follow and let go of them (service_release.cpp, ledger_follow.cpp).
 */
#ifndef LARKSPIRE_SERVICE_LEDGER_H
#define LARKSPIRE_SERVICE_LEDGER_H

#include "release/ledger_layout.h"

#include <mutex>

struct WardenRun {
    OsHandle process;
    OsHandle leaveEvent;     /* this warden's own: setting it tells only it to leave */
    uint32_t processId;
};

/* All under wardenLock. */
struct ServiceLedgerHold {
    KeptLedger kept;         /* the ledger written now; kept.view null when none */
    KeptLedger previous;     /* the one it took over from, until its warden left */
    WardenRun warden;        /* guards kept */
    WardenRun previousWarden; /* guards previous */
    bool closed;             /* the stop sequence let go: nothing is started again */
    bool keeperStarted;
};
extern ServiceLedgerHold LedgerHold;
/* The process ids of warden and previousWarden, read without the lock. */
extern std::atomic<uint32_t> WardenProcessIds[2];
extern std::mutex wardenLock;

/* Starts a warden over LedgerHold.kept into LedgerHold.warden, with event
 * 1825 the first time in a row that it fails. Holds wardenLock. */
bool StartWardenLocked(void);
/* When LedgerHold.warden has ended, starts another (event 1826). Holds wardenLock. */
void RestartEndedWardenLocked(void);
/* Tells a warden to leave and lets go of it; waits up to waitMs for it. */
void DismissWarden(WardenRun *warden, uint32_t waitMs);
/* The events of a ledger that could not be had (1821 to 1823). */
void ReportOpenFailure(const char *path, const LedgerOpenFailure *failure);
/* The new warden of a hand-over begun: once it runs, the old one leaves
 * and the old ledger is let go of. Holds wardenLock. */
void FinishLedgerHandOverLocked(void);
void ResetLedgerFollowing(void);
/* The thread that follows the ledger's file (ledger_follow.cpp); started
 * once, with the first ledger. Holds wardenLock. */
void StartLedgerKeeperLocked(void);

#endif
