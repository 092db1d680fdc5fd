/*
 * The ledger's slots: the protocol the throttles follow on the duty-cycle
 * path (memory writes only), and the release that the warden and the next
 * start run over what a dead service left.
 */
#include "release/ledger_layout.h"
#include "service/service.h"

#include <mutex>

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
static void ResumeAndFree(LedgerSlot *slot, const ReleaseOpener *opener, ReleaseCount *count)
{
    OsHandle thread = opener->openThread(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION,
                                         0, slot->threadId);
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

ReleaseCount ReleaseLedgerSlots(Ledger *ledger, uint32_t owner, bool anyOwner,
                                const ReleaseOpener *opener)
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
        ResumeAndFree(&slot, opener, &count);
    }
    return count;
}

/* The slots as this process knows them: the throttles hold pointers into
 * this array, never into a file's view, so that a ledger that takes another
 * one's place goes on with the same slots. Every change is written here and
 * to each ledger kept, the current one and, while a new one takes over, the
 * one before, under slotLock: no call of the system lies inside it. */
static LedgerSlot localSlots[LEDGER_SLOTS];
static Ledger *previousLedger;
static std::mutex slotLock;

static void WriteWord(size_t index, uint64_t word)
{
    localSlots[index].word.store(word, std::memory_order_relaxed);
    for (Ledger *ledger : {(Ledger *)ServiceLedger, previousLedger})
        if (ledger)
            ledger->slots[index].word.store(word, std::memory_order_release);
}

static void CopySlot(const LedgerSlot &from, LedgerSlot *to)
{
    to->processId = from.processId;
    to->threadId = from.threadId;
    to->creation100ns = from.creation100ns;
}

bool LedgerIsOpen(void) { return ServiceLedger != nullptr; }

void AdoptLedger(Ledger *ledger)
{
    std::lock_guard<std::mutex> hold(slotLock);
    ServiceLedger = ledger;
}

void BeginLedgerHandOver(Ledger *next)
{
    std::lock_guard<std::mutex> hold(slotLock);
    for (size_t i = 0; i < LEDGER_SLOTS; i++) {
        uint64_t word = localSlots[i].word.load(std::memory_order_relaxed);
        if (word == 0)
            continue;
        CopySlot(localSlots[i], &next->slots[i]);
        next->slots[i].word.store(word, std::memory_order_release);
    }
    previousLedger = ServiceLedger;
    ServiceLedger = next;
}

Ledger *EndLedgerHandOver(void)
{
    std::lock_guard<std::mutex> hold(slotLock);
    Ledger *previous = previousLedger;
    previousLedger = nullptr;
    return previous;
}

bool LedgerHandOverPending(void)
{
    std::lock_guard<std::mutex> hold(slotLock);
    return previousLedger != nullptr;
}

Ledger *LetGoOfLedger(void)
{
    std::lock_guard<std::mutex> hold(slotLock);
    Ledger *ledger = ServiceLedger;
    ServiceLedger = nullptr;
    return ledger;
}

uint32_t LiveLedgerSlots(void)
{
    std::lock_guard<std::mutex> hold(slotLock);
    uint32_t live = 0;
    for (const LedgerSlot &slot : localSlots)
        live += slot.word.load(std::memory_order_relaxed) != 0;
    return live;
}

LedgerSlot *ClaimLedgerSlot(uint32_t processId, uint32_t threadId, uint64_t creation100ns)
{
    {
        std::lock_guard<std::mutex> hold(slotLock);
        Ledger *ledger = ServiceLedger;
        if (!ledger)
            return nullptr;
        for (size_t i = 0; i < LEDGER_SLOTS; i++) {
            if (localSlots[i].word.load(std::memory_order_relaxed) != 0)
                continue;
            /* A releaser of an earlier run may still hold a slot of the file. */
            uint64_t expected = 0;
            uint64_t owned = SlotWord(ServiceLedgerOwner, SLOT_OWNED);
            if (!ledger->slots[i].word.compare_exchange_strong(expected, owned,
                                                                std::memory_order_acq_rel))
                continue;
            LedgerSlot *slot = &localSlots[i];
            slot->processId = processId;
            slot->threadId = threadId;
            slot->creation100ns = creation100ns;
            CopySlot(*slot, &ledger->slots[i]);
            if (previousLedger)
                CopySlot(*slot, &previousLedger->slots[i]);
            WriteWord(i, owned);
            return slot;
        }
    }
    /* The throttle goes on without a slot, unprotected, as without a ledger. */
    if (!slotsRanOutReported.exchange(true))
        LogCatalogueEvent(EV_LEDGER_FULL, (int)LEDGER_SLOTS);
    return nullptr;
}

static void WriteSlotState(LedgerSlot *slot, uint64_t word)
{
    if (!slot)
        return;
    std::lock_guard<std::mutex> hold(slotLock);
    WriteWord((size_t)(slot - localSlots), word);
}

/* The release store publishes the slot's ids with the state that lets a
 * releaser act on them. */
void MarkSlotHeld(LedgerSlot *slot) { WriteSlotState(slot, SlotWord(ServiceLedgerOwner, SLOT_HELD)); }

void MarkSlotNotHeld(LedgerSlot *slot)
{
    WriteSlotState(slot, SlotWord(ServiceLedgerOwner, SLOT_OWNED));
}

void ReturnLedgerSlot(LedgerSlot *slot) { WriteSlotState(slot, 0); }

void ResetLedgerSlotsReport(void) { slotsRanOutReported.store(false); }

void ResetLedgerSlots(void)
{
    std::lock_guard<std::mutex> hold(slotLock);
    for (LedgerSlot &slot : localSlots) {
        slot.word.store(0, std::memory_order_relaxed);
        slot.processId = slot.threadId = 0;
        slot.creation100ns = 0;
    }
    ServiceLedger = nullptr;
    previousLedger = nullptr;
}
