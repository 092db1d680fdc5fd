/* Stands in for the ledger and its warden, which the monitor calls at its
 * start and at every pass: their own tests are in reliability/. */
#include "release/release.h"

void OpenLedgerAtStart(void) {}
void KeepLedgerAndWarden(void) {}
bool IsWardenProcess(uint32_t) { return false; }
void CloseLedgerAtStop(void) {}
bool LedgerIsOpen(void) { return false; }
LedgerSlot *ClaimLedgerSlot(uint32_t, uint32_t, uint64_t) { return nullptr; }
void MarkSlotHeld(LedgerSlot *) {}
void MarkSlotNotHeld(LedgerSlot *) {}
void ReturnLedgerSlot(LedgerSlot *) {}
int WardenMain(const char *) { return 2; }
void ResetLedgerState(void) {}
