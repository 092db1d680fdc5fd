/*
 * The ledger's layout and protocol, shared by the service's files that
 * open it (warden.cpp) and keep it (ledger.cpp); the rest of the service
 * uses the calls in service.h.
 */
#ifndef LARKSPIRE_LEDGER_H
#define LARKSPIRE_LEDGER_H

#include "platform/platform.h"

#include <atomic>
#include <stdint.h>

#define LEDGER_MAGIC 0x474C4B4Cu   /* "LKLG" */
#define LEDGER_VERSION 1u
#define LEDGER_SLOTS 1023u
#define LEDGER_FILE_NAME "LarkspireCPU.ledger"

/* A slot's word: the process id of the service (or releaser) that owns the
 * slot in its high half, the state in its low half; 0 is a free slot. A
 * releaser takes a slot from exactly the word it read, by compare-and-swap,
 * so two releasers never resume one suspension twice. */
enum LedgerState : uint32_t {
    SLOT_FREE = 0,
    SLOT_OWNED = 1,       /* a throttle's target, not suspended by us */
    SLOT_HELD = 2,        /* suspended by us, or about to be */
    SLOT_RELEASING = 3,   /* a releaser is resuming it */
};

struct LedgerSlot {
    std::atomic<uint64_t> word;
    uint32_t processId;
    uint32_t threadId;
    uint64_t creation100ns;
    uint64_t reserved;
};

struct LedgerHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t slotBytes;
    uint32_t servicePid;      /* the last service that opened it */
    uint32_t reserved[3];
};

struct Ledger {
    LedgerHeader header;
    LedgerSlot slots[LEDGER_SLOTS];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "a slot's word is shared between processes");
static_assert(sizeof(LedgerSlot) == 32 && sizeof(LedgerHeader) == 32, "the ledger's layout is fixed");

/* The ledger's path beside the executable; false when it does not fit. */
bool BuildLedgerPath(char *path, uint32_t size);
/* Maps the ledger. With initialise, a new file or one of another layout is
 * given an empty ledger of ours; without, such a file gives null. */
Ledger *MapLedger(bool initialise, OsHandle *mapping);
/* How a releaser opens a thread by id: null when it cannot. */
typedef OsHandle (*ThreadOpener)(uint32_t access, uint32_t threadId);
/* Resumes once each suspension that a slot of owner lists (any owner when
 * anyOwner), if its thread is still the one recorded, and frees those
 * slots; returns the suspensions resumed. */
uint32_t ReleaseLedgerSlots(Ledger *ledger, uint32_t owner, bool anyOwner, ThreadOpener openThread);

/* The ledger this process keeps (null when none) and the process id its slots carry. */
extern Ledger *volatile ServiceLedger;
extern uint32_t ServiceLedgerOwner;

#endif
