/*
 * Opening the ledger's file: only a plain file of ours is used as it is.
 * Whatever else is found at its path (a link, a directory, a file of
 * another owner, size, layout or version) is left untouched by the warden
 * and moved aside by the service, which then creates a ledger of its own.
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

/* Opens and maps the file at path, checked; null with failure filled. */
static Ledger *MapCheckedFile(const char *path, bool mayCreate, OsHandle *mapping,
                              LedgerOpenFailure *failure, bool *refused)
{
    *refused = false;
    OsFileFacts facts = {};
    OsHandle file = OsOpenPrivateFile(path, mayCreate, &facts);
    if (!file) {
        failure->error = OsGetLastError();
        failure->step = "open";
        return nullptr;
    }
    if (FileIsRefused(&facts, failure->reason, sizeof failure->reason)) {
        OsCloseHandle(file);
        *refused = true;
        return nullptr;
    }
    OsHandle opened;
    Ledger *ledger = (Ledger *)OsMapOpenFile(file, sizeof(Ledger), &opened);
    uint32_t error = OsGetLastError();
    OsCloseHandle(file);
    if (!ledger) {
        failure->error = error;
        failure->step = "open";
        return nullptr;
    }
    if (facts.bytes == 0) {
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

/* The path with the local time after it: LarkspireCPU.ledger.20261224-173000. */
static bool BuildSetAsidePath(const char *path, char *aside, size_t size)
{
    OsLocalTime now;
    OsGetLocalTime(&now);
    int written = snprintf(aside, size, "%s.%04u%02u%02u-%02u%02u%02u", path, now.wYear,
                           now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return written > 0 && (size_t)written < size;
}

Ledger *OpenLedgerFile(bool mayRepair, OsHandle *mapping, LedgerOpenFailure *failure)
{
    memset(failure, 0, sizeof *failure);
    char path[512];
    if (!BuildLedgerPath(path, sizeof path)) {
        failure->error = OS_ERROR_INSUFFICIENT_BUFFER;
        failure->step = "open";
        return nullptr;
    }
    bool refused;
    Ledger *ledger = MapCheckedFile(path, mayRepair, mapping, failure, &refused);
    if (refused && !mayRepair)
        failure->step = "refused";
    if (ledger || !refused || !mayRepair)
        return ledger;
    if (!BuildSetAsidePath(path, failure->setAsidePath, sizeof failure->setAsidePath) ||
        !OsMoveFile(path, failure->setAsidePath)) {
        failure->error = OsGetLastError();
        failure->step = "refused";
        return nullptr;
    }
    /* The file was moved; a failure of the new one is told after the move. */
    failure->setAside = true;
    memcpy(failure->setAsideReason, failure->reason, sizeof failure->reason);
    failure->step = nullptr;
    ledger = MapCheckedFile(path, true, mapping, failure, &refused);
    if (refused)
        failure->step = "refused";
    return ledger;
}
