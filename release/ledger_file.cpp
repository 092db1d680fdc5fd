/*
 * Opening the ledger's file: only a plain file of ours is used as it is.
 * Whatever else is found at its path (a link, a directory, a file of
 * another owner, size, layout or version) is moved aside by the service,
 * which then creates a ledger of its own. The warden opens nothing by
 * path: it maps the file the service handed it.
 */
#include "release/ledger_layout.h"

#include <cstdio>
#include <cstring>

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

/* What is wrong with what the path holds, in reason; false when nothing.
 * A file this call created is ours whoever the system names its owner. */
static bool FileIsRefused(const OsFileFacts *facts, char *reason, size_t size)
{
    if (facts->kind == OS_FILE_DIRECTORY)
        snprintf(reason, size, "a directory");
    else if (facts->kind != OS_FILE_PLAIN)
        snprintf(reason, size, "a link or reparse point");
    else if (facts->linkCount != 1)
        snprintf(reason, size, "a file with %u links", (unsigned)facts->linkCount);
    else if (!facts->ownedByAdministrators && !facts->created)
        snprintf(reason, size, "a file not owned by SYSTEM or Administrators");
    else if (facts->bytes != 0 && facts->bytes != sizeof(Ledger))
        snprintf(reason, size, "a file of %llu bytes, not %u",
                 (unsigned long long)facts->bytes, (unsigned)sizeof(Ledger));
    else
        return false;
    return true;
}

/* A view of the file, checked and made ready; null when it is not ours
 * (reason filled, *refused set) or cannot be mapped. */
static Ledger *MapLedgerView(OsHandle file, uint64_t fileBytes, OsHandle *mapping,
                             LedgerOpenFailure *failure, bool *refused)
{
    OsHandle opened;
    Ledger *ledger = (Ledger *)OsMapOpenFile(file, sizeof(Ledger), &opened);
    if (!ledger) {
        failure->error = OsGetLastError();
        failure->step = "open";
        return nullptr;
    }
    if (fileBytes == 0) {
        /* A new file, zero-filled: every slot free. The magic goes last,
         * so that a ledger half made is never taken for one of ours. */
        ledger->header.version = LEDGER_VERSION;
        ledger->header.slotCount = LEDGER_SLOTS;
        ledger->header.slotBytes = sizeof(LedgerSlot);
        std::atomic_thread_fence(std::memory_order_release);
        ledger->header.magic = LEDGER_MAGIC;
    } else if (!LayoutIsOurs(&ledger->header)) {
        OsUnmapSharedFile(ledger, opened);
        snprintf(failure->reason, sizeof failure->reason, "a file of another layout or version");
        *refused = true;
        return nullptr;
    }
    *mapping = opened;
    return ledger;
}

/* Opens and maps the file at path, checked, keeping its handle; false
 * with failure filled. With fresh, a file that was there is refused. */
static bool MapCheckedFile(const char *path, bool fresh, KeptLedger *kept,
                           LedgerOpenFailure *failure, bool *refused)
{
    *refused = false;
    OsFileFacts facts = {};
    OsHandle file = OsOpenPrivateFile(path, true, &facts);
    if (!file) {
        failure->error = OsGetLastError();
        failure->step = "open";
        return false;
    }
    if (FileIsRefused(&facts, failure->reason, sizeof failure->reason) ||
        (fresh && !facts.created &&
         snprintf(failure->reason, sizeof failure->reason,
                  "a file that is not the ledger this service kept") > 0)) {
        OsCloseHandle(file);
        *refused = true;
        return false;
    }
    OsFileId id;
    if (!OsGetFileId(file, &id)) {
        failure->error = OsGetLastError();
        failure->step = "open";
        OsCloseHandle(file);
        return false;
    }
    OsHandle mapping;
    Ledger *ledger = MapLedgerView(file, facts.bytes, &mapping, failure, refused);
    if (!ledger) {
        OsCloseHandle(file);
        return false;
    }
    *kept = {ledger, mapping, file, id};
    return true;
}

/* The path with the local time after it: LarkspireCPU.ledger.20261224-173000. */
static bool BuildSetAsidePath(const char *path, char *aside, size_t size)
{
    OsLocalTime now;
    OsGetLocalTime(&now);
    int written = snprintf(aside, size, "%s.%04u%02u%02u-%02u%02u%02u", path, now.wYear,
                           now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return written > 0 && (size_t)written < size;
}

bool OpenLedgerFile(bool fresh, KeptLedger *kept, LedgerOpenFailure *failure)
{
    memset(failure, 0, sizeof *failure);
    char path[512];
    if (!BuildLedgerPath(path, sizeof path)) {
        failure->error = OS_ERROR_INSUFFICIENT_BUFFER;
        failure->step = "open";
        return false;
    }
    bool refused;
    if (MapCheckedFile(path, fresh, kept, failure, &refused))
        return true;
    if (!refused)
        return false;
    if (!BuildSetAsidePath(path, failure->setAsidePath, sizeof failure->setAsidePath) ||
        !OsMoveFile(path, failure->setAsidePath)) {
        failure->error = OsGetLastError();
        failure->step = "refused";
        return false;
    }
    /* The file was moved; a failure of the new one is told after the move. */
    failure->setAside = true;
    memcpy(failure->setAsideReason, failure->reason, sizeof failure->reason);
    failure->step = nullptr;
    if (MapCheckedFile(path, false, kept, failure, &refused))
        return true;
    if (refused)
        failure->step = "refused";
    return false;
}

void CloseKeptLedger(KeptLedger *kept)
{
    if (kept->view)
        OsUnmapSharedFile(kept->view, kept->mapping);
    if (kept->file)
        OsCloseHandle(kept->file);
    *kept = {};
}

Ledger *MapHandedLedger(OsHandle file, OsHandle *mapping)
{
    OsHandle opened;
    Ledger *ledger = (Ledger *)OsMapOpenFile(file, sizeof(Ledger), &opened);
    if (!ledger)
        return nullptr;
    if (!LayoutIsOurs(&ledger->header)) {
        OsUnmapSharedFile(ledger, opened);
        return nullptr;
    }
    *mapping = opened;
    return ledger;
}
