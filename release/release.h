/*
 * Crash-safe release: the ledger of held threads and its warden.
 *
 * The ledger is a file beside the executable, mapped into memory that the
 * service and its warden share, with one slot for each target a throttle
 * holds: the target's process id, thread id and creation time, and whether
 * a suspension of ours is (or is about to be) in force. The warden is our
 * own executable started with -warden; it waits for the service's process
 * to end and then resumes once each suspension the ledger still lists. At
 * the next start the service resumes what nobody released.
 */
#ifndef LARKSPIRE_RELEASE_H
#define LARKSPIRE_RELEASE_H

#include <stdint.h>

struct LedgerSlot;

/* First thing at the monitor thread's start, before anything that can end
 * it: maps the ledger, resumes what an earlier run of the service left
 * held (with an event when it listed any), and starts the warden. It
 * resolves what it needs itself. A ledger that cannot be had is reported
 * and leaves the throttles working as without one. */
void OpenLedgerAtStart(void);
/* Once per monitor pass: opens the ledger when it could not be opened yet
 * (then releasing and starting the warden as at the start), and starts
 * the warden again when it has ended. */
void KeepLedgerAndWarden(void);
/* Whether the process is our warden: never a throttle's target. */
bool IsWardenProcess(uint32_t processId);
/* In the stop sequence, before the stopped report: the warden leaves (and
 * is waited for) when no throttle is live, otherwise it stays to release
 * what they hold once this process ends; the ledger is let go of when no
 * throttle is live. */
void CloseLedgerAtStop(void);

/* Whether this process keeps a ledger: until it does, a throttle asks
 * for a slot at every hold. */
bool LedgerIsOpen(void);
/* A slot for a target, or null when there is no ledger or no free slot
 * (the throttle then holds its target as it would without a ledger; the
 * first time in a life that the slots run out is reported). */
LedgerSlot *ClaimLedgerSlot(uint32_t processId, uint32_t threadId, uint64_t creation100ns);
/* Memory writes only. Held goes before the suspension, not held after the
 * resumption succeeded, so that a death in between errs towards running. */
void MarkSlotHeld(LedgerSlot *slot);
void MarkSlotNotHeld(LedgerSlot *slot);
void ReturnLedgerSlot(LedgerSlot *slot);

/* The warden's role: servicePidText is the service's process id. It acts
 * only when the service started it, handing over a handle to itself; run
 * any other way it opens nothing and returns 2. */
int WardenMain(const char *servicePidText);

/* Forgets the mapped ledger and the warden, as in a new process (tests). */
void ResetLedgerState(void);

#endif
