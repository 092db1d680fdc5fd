/*
 * The ledger's layout and protocol, shared by the files of release/ that
 * open it, keep it and release from it; everything else uses release.h.
 */
#ifndef LARKSPIRE_LEDGER_LAYOUT_H
#define LARKSPIRE_LEDGER_LAYOUT_H

#include "platform/platform.h"
#include "release/release.h"

#include <atomic>
#include <stdint.h>

#define LEDGER_MAGIC 0x474C4B4Cu   /* "LKLG" */
#define LEDGER_VERSION 1u
#define LEDGER_SLOTS 1023u
#define LEDGER_FILE_NAME "LarkspireCPU.ledger"

/* A slot's word: a process id in its high half, the state in its low half;
 * 0 is a free slot. An owned or held slot carries the service that claimed
 * it, a releasing one the releaser that took it. A releaser takes a slot
 * from exactly the word it read, by compare-and-swap, so two releasers
 * never resume one suspension twice. */
enum LedgerState : uint32_t {
    SLOT_FREE = 0,
    SLOT_OWNED = 1,       /* a throttle's target, not suspended by us */
    SLOT_HELD = 2,        /* suspended by us, or about to be */
    SLOT_RELEASING = 3,   /* held, and a releaser is resuming it */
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

inline uint64_t SlotWord(uint32_t processId, LedgerState state)
{
    return ((uint64_t)processId << 32) | state;
}

/* The ledger's path beside the executable; false when it does not fit. */
bool BuildLedgerPath(char *path, uint32_t size);

/* Why a ledger could not be had, for the service's events. */
struct LedgerOpenFailure {
    const char *step;         /* null, "open" or "refused": why there is no ledger */
    uint32_t error;           /* the last error of the call that failed, or 0 */
    char reason[96];          /* what was wrong with the file, when refused */
    bool setAside;            /* a file was moved aside first */
    char setAsideReason[96];  /* what was wrong with that file */
    char setAsidePath[560];   /* where it went */
};
/* A ledger's file as the service keeps it: the view, its mapping, and the
 * file's own handle, kept open without sharing deletion so that on Windows
 * nobody can rename or delete it while it is kept, and handed to the
 * warden; its id tells whether the path still names it. */
struct KeptLedger {
    Ledger *view;
    OsHandle mapping;
    OsHandle file;
    OsFileId id;
};
/* Opens the ledger, never following a link. A path that is not a plain
 * file of ours with one link, or a file of another size or header, is not
 * used: it is moved aside with a dated name and a new ledger is created in
 * its place (failure->setAside tells of the move). With fresh, any file
 * already there is moved aside so: a ledger that takes another's place
 * starts empty. False when no ledger can be had. */
bool OpenLedgerFile(bool fresh, KeptLedger *kept, LedgerOpenFailure *failure);
/* Closes what OpenLedgerFile kept. */
void CloseKeptLedger(KeptLedger *kept);
/* The warden's ledger: the file it was handed, mapped and checked; null
 * when it is not a ledger of ours. */
Ledger *MapHandedLedger(OsHandle file, OsHandle *mapping);

/* How a releaser opens a thread by id: kernel32's OpenThread, resolved
 * by the releaser itself. */
struct ReleaseOpener {
    OsModule kernel32;
    OsOpenThreadFunction openThread;
};
/* Loads kernel32 and finds OpenThread; false (nothing kept loaded) when it cannot. */
bool ResolveReleaseOpenThread(ReleaseOpener *opener);
/* Frees what ResolveReleaseOpenThread kept loaded. */
void FreeReleaseOpenThread(ReleaseOpener *opener);

/* What a release did. */
struct ReleaseCount {
    uint32_t taken;          /* held slots taken, stranded ones included */
    uint32_t resumed;        /* resumptions that took a suspension back */
    uint32_t notSuspended;   /* the thread ran already: its count was 0 */
    uint32_t gone;           /* the thread has ended, or its id names another */
    uint32_t failed;         /* the thread was there and could not be checked or resumed */
};
/* Resumes once each suspension that a held slot of owner lists (any owner
 * when anyOwner), if its thread is still the one recorded, and frees those
 * slots and the owner's owned ones. A releasing slot whose releaser has
 * ended is held as well: its releaser may have died before resuming. */
ReleaseCount ReleaseLedgerSlots(Ledger *ledger, uint32_t owner, bool anyOwner,
                                const ReleaseOpener *opener);

/* Lets the next run of the slots out be reported again, as in a new process. */
void ResetLedgerSlotsReport(void);

/* The ledger this process keeps (null when none) and the process id its slots carry. */
extern Ledger *volatile ServiceLedger;
extern uint32_t ServiceLedgerOwner;

/* The ledger whose view the slots are written to from now (ledger.cpp). */
void AdoptLedger(Ledger *ledger);
/* A new ledger takes over: every live slot is copied into next, and until
 * EndLedgerHandOver every change goes to both, so that the old one's warden
 * releases all there is until the new warden runs. */
void BeginLedgerHandOver(Ledger *next);
/* The ledger taken over, no longer written (null when none). */
Ledger *EndLedgerHandOver(void);
bool LedgerHandOverPending(void);
/* No ledger written from now; returns the one that was. */
Ledger *LetGoOfLedger(void);
/* Slots owned or held now. */
uint32_t LiveLedgerSlots(void);
/* Every slot free and no ledger, as in a new process (tests). */
void ResetLedgerSlots(void);

#endif
