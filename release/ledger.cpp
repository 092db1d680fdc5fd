/*
 * The ledger's slots: the protocol the throttles follow on the duty-cycle
 * path (memory writes only), and the release that the warden and the next
 * start run over what a dead service left.
 */
#include "release/ledger_layout.h"
#include "service/service.h"

Ledger *volatile ServiceLedger;
uint32_t ServiceLedgerOwner;
static std::atomic<bool> slotsRanOutReported{false};

/* Whether the releaser that left a slot releasing has ended. Its own id
 * can only be a run of ours before this one: a release frees each slot
 * before it looks at the next. A releaser that cannot be opened has ended. */
static bool ReleaserHasEnded(uint32_t releaserPid, uint32_t self)
{
    if (releaserPid == self)
        return true;
    OsHandle releaser = OsOpenProcessToWait(releaserPid);
    if (!releaser)
        return true;
    bool ended = OsProcessHasEnded(releaser) == 1;
    OsCloseHandle(releaser);
    return ended;
}

/* Resumes the slot's thread once, provided the thread with that id is the
 * one that was held: a reused id has another creation time. The slot is
 * freed right after the resumption, before the handle is closed, so that
 * no call of ours lies between the two. Counts what the resumption found:
 * a previous count of 0 took nothing back. */
static void ResumeAndFree(LedgerSlot *slot, ThreadOpener openThread, ReleaseCount *count)
{
    OsHandle thread = openThread(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION,
                                 slot->threadId);
    uint32_t *kind = &count->gone;
    uint64_t creation, exit, kernel, user;
    if (thread && !OsGetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
        kind = &count->failed;
    } else if (thread && creation == slot->creation100ns) {
        uint32_t previous = OsResumeThread(thread);
        kind = previous == 0xFFFFFFFFu ? &count->failed
               : previous == 0         ? &count->notSuspended
                                       : &count->resumed;
    }
    slot->word.store(0, std::memory_order_release);
    if (thread)
        OsCloseHandle(thread);
    (*kind)++;
}

ReleaseCount ReleaseLedgerSlots(Ledger *ledger, uint32_t owner, bool anyOwner, ThreadOpener openThread)
{
    uint32_t self = OsGetCurrentProcessId();
    ReleaseCount count = {};
    for (LedgerSlot &slot : ledger->slots) {
        uint64_t word = slot.word.load(std::memory_order_acquire);
        uint32_t state = (uint32_t)word;
        uint32_t holder = (uint32_t)(word >> 32);
        bool ours = anyOwner || holder == owner;
        if (state == SLOT_OWNED) {
            /* Not suspended by us: nothing to resume. */
            if (ours)
                slot.word.compare_exchange_strong(word, 0, std::memory_order_acq_rel);
            continue;
        }
        /* A stranded slot is resumed again: if its releaser did resume
         * before it died, this errs towards running. */
        bool take = state == SLOT_HELD ? ours
                    : state == SLOT_RELEASING && ReleaserHasEnded(holder, self);
        if (!take)
            continue;
        if (!slot.word.compare_exchange_strong(word, SlotWord(self, SLOT_RELEASING),
                                               std::memory_order_acq_rel))
            continue;
        count.taken++;
        ResumeAndFree(&slot, openThread, &count);
    }
    return count;
}

bool LedgerIsOpen(void) { return ServiceLedger != nullptr; }

LedgerSlot *ClaimLedgerSlot(uint32_t processId, uint32_t threadId, uint64_t creation100ns)
{
    Ledger *ledger = ServiceLedger;
    if (!ledger)
        return nullptr;
    for (LedgerSlot &slot : ledger->slots) {
        uint64_t expected = 0;
        if (!slot.word.compare_exchange_strong(expected, SlotWord(ServiceLedgerOwner, SLOT_OWNED),
                                               std::memory_order_acq_rel))
            continue;
        slot.processId = processId;
        slot.threadId = threadId;
        slot.creation100ns = creation100ns;
        return &slot;
    }
    /* The throttle goes on without a slot, unprotected, as without a ledger. */
    if (!slotsRanOutReported.exchange(true))
        LogCatalogueEvent(EV_LEDGER_FULL, (int)LEDGER_SLOTS);
    return nullptr;
}

/* The release store publishes the slot's ids with the state that lets a
 * releaser act on them. */
void MarkSlotHeld(LedgerSlot *slot)
{
    if (slot)
        slot->word.store(SlotWord(ServiceLedgerOwner, SLOT_HELD), std::memory_order_release);
}

void MarkSlotNotHeld(LedgerSlot *slot)
{
    if (slot)
        slot->word.store(SlotWord(ServiceLedgerOwner, SLOT_OWNED), std::memory_order_release);
}

void ReturnLedgerSlot(LedgerSlot *slot)
{
    if (slot)
        slot->word.store(0, std::memory_order_release);
}

void ResetLedgerSlotsReport(void) { slotsRanOutReported.store(false); }
