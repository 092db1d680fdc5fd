/*
 * The ledger of held targets: mapping it, the slot protocol the throttles
 * follow on the duty-cycle path (memory writes only), and the release that
 * the warden and the next start run over what a dead service left.
 */
#include "service/ledger.h"
#include "service/service.h"

#include <cstring>

Ledger *volatile ServiceLedger;
uint32_t ServiceLedgerOwner;

static uint64_t SlotWord(uint32_t owner, LedgerState state)
{
    return ((uint64_t)owner << 32) | state;
}

bool BuildLedgerPath(char *path, uint32_t size)
{
    uint32_t length = OsGetModuleFileName(path, size);
    if (length == 0 || length >= size)
        return false;
    char *slash = strrchr(path, '\\');
    uint32_t folderLength = slash ? (uint32_t)(slash - path + 1) : 0;
    if (folderLength + sizeof LEDGER_FILE_NAME > size)
        return false;
    memcpy(path + folderLength, LEDGER_FILE_NAME, sizeof LEDGER_FILE_NAME);
    return true;
}

static bool LayoutIsOurs(const LedgerHeader *header)
{
    return header->magic == LEDGER_MAGIC && header->version == LEDGER_VERSION &&
           header->slotCount == LEDGER_SLOTS && header->slotBytes == sizeof(LedgerSlot);
}

Ledger *MapLedger(bool initialise, OsHandle *mapping)
{
    char path[512];
    if (!BuildLedgerPath(path, sizeof path))
        return nullptr;
    OsHandle opened;
    Ledger *ledger = (Ledger *)OsMapSharedFile(path, sizeof(Ledger), &opened);
    if (!ledger)
        return nullptr;
    if (!LayoutIsOurs(&ledger->header)) {
        if (!initialise) {
            OsUnmapSharedFile(ledger, opened);
            return nullptr;
        }
        /* A record we cannot read lists nothing we could release. */
        memset((void *)ledger, 0, sizeof *ledger);
        ledger->header.version = LEDGER_VERSION;
        ledger->header.slotCount = LEDGER_SLOTS;
        ledger->header.slotBytes = sizeof(LedgerSlot);
        ledger->header.magic = LEDGER_MAGIC;
    }
    *mapping = opened;
    return ledger;
}

/* Resumes the slot's thread once, provided the thread with that id is the
 * one that was held: a reused id has another creation time. */
static bool ResumeRecordedThread(const LedgerSlot *slot, ThreadOpener openThread)
{
    OsHandle thread = openThread(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION,
                                 slot->threadId);
    if (!thread)
        return false;
    uint64_t creation, exit, kernel, user;
    bool resumed = false;
    if (OsGetThreadTimes(thread, &creation, &exit, &kernel, &user) &&
        creation == slot->creation100ns)
        resumed = OsResumeThread(thread) != 0xFFFFFFFFu;
    OsCloseHandle(thread);
    return resumed;
}

uint32_t ReleaseLedgerSlots(Ledger *ledger, uint32_t owner, bool anyOwner, ThreadOpener openThread)
{
    uint32_t self = OsGetCurrentProcessId();
    uint32_t resumed = 0;
    for (LedgerSlot &slot : ledger->slots) {
        uint64_t word = slot.word.load(std::memory_order_acquire);
        uint32_t state = (uint32_t)word;
        if (state != SLOT_OWNED && state != SLOT_HELD)
            continue;
        if (!anyOwner && (uint32_t)(word >> 32) != owner)
            continue;
        if (!slot.word.compare_exchange_strong(word, SlotWord(self, SLOT_RELEASING),
                                               std::memory_order_acq_rel))
            continue;
        if (state == SLOT_HELD && ResumeRecordedThread(&slot, openThread))
            resumed++;
        slot.word.store(0, std::memory_order_release);
    }
    return resumed;
}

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
