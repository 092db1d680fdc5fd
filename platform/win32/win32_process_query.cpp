/* The system's process list from one NtQuerySystemInformation call. */
#include "platform/platform.h"
#include "platform/win32/win32_nt_process_list.h"

#include <windows.h>

#include <atomic>
#include <string.h>

// Reads the process list into the caller's buffer in one call, then hands it out one entry at a
// time. OsQuerySystemProcesses fills the buffer through an ntdll function looked up at run time,
// and asks for a larger size when the list does not fit. OsNextSystemProcess checks the entry at
// the caller's cursor against the buffer's bounds, converts it and moves the cursor on; the walk
// starts at 0. The buffer must stay where it was filled, because the names are absolute pointers
// into it.
struct NtdllCalls {
    NtQuerySystemInformationCall query;
    RtlNtStatusToDosErrorCall toDosError;
};

static NtdllCalls ResolveNtdllCalls(void)
{
    /* Resolved once; two threads racing here only repeat the lookup. */
    static std::atomic<int> resolved{0};
    static std::atomic<NtQuerySystemInformationCall> query{nullptr};
    static std::atomic<RtlNtStatusToDosErrorCall> toDosError{nullptr};
    // Pairs with the release store below: a thread that sees 1 also sees both pointers, which is
    // why their own loads and stores can be relaxed.
    if (!resolved.load(std::memory_order_acquire)) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if (ntdll) {
            query.store((NtQuerySystemInformationCall)(void *)GetProcAddress(
                            ntdll, "NtQuerySystemInformation"),
                        std::memory_order_relaxed);
            toDosError.store((RtlNtStatusToDosErrorCall)(void *)GetProcAddress(
                                 ntdll, "RtlNtStatusToDosError"),
                             std::memory_order_relaxed);
        }
        // Set even when a lookup failed, so a missing function stays null and is not looked up
        // again.
        resolved.store(1, std::memory_order_release);
    }
    return {query.load(std::memory_order_relaxed), toDosError.load(std::memory_order_relaxed)};
}

int OsQuerySystemProcesses(void *buffer, uint32_t bufferBytes, uint32_t *neededBytes)
{
    NtdllCalls calls = ResolveNtdllCalls();
    if (!calls.query) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    ULONG returned = 0;
    LONG status = calls.query(NT_SYSTEM_PROCESS_INFORMATION_CLASS, buffer, bufferBytes, &returned);
    if (status == 0) {
        *neededBytes = returned;
        return 1;
    }
    // With returned at 0, a buffer of 65536 bytes leads to a request for 131072. Above 0x7FFFFFFF
    // doubling would wrap in 32 bits, so the request becomes 0xFFFFFFFF.
    if (status == NT_STATUS_INFO_LENGTH_MISMATCH || status == NT_STATUS_BUFFER_TOO_SMALL) {
        /* A system that names no larger size still needs one. */
        *neededBytes = returned > bufferBytes ? (uint32_t)returned
                                              : (bufferBytes > 0x7FFFFFFFu ? 0xFFFFFFFFu
                                                                           : 2 * bufferBytes);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    SetLastError(calls.toDosError ? calls.toDosError(status) : ERROR_GEN_FAILURE);
    return 0;
}

static uint64_t TimeValue(const LARGE_INTEGER &time) { return (uint64_t)time.QuadPart; }

/* The conversion the ANSI Process32First makes from its wide entry: at
 * most MAX_PATH - 1 characters, CP_ACP with no flags (best fit), into the
 * entry's MAX_PATH bytes. */
static void ConvertImageName(const NtUnicodeString &name, char *ansi)
{
    WCHAR wide[MAX_PATH];
    // Length counts bytes, so 22 means 11 characters; the terminator is added after the copy
    // because the source need not have one.
    size_t length = name.Length / sizeof(WCHAR);
    if (length > MAX_PATH - 1)
        length = MAX_PATH - 1;
    memcpy(wide, (const void *)name.Buffer, length * sizeof(WCHAR));
    wide[length] = L'\0';
    memset(ansi, 0, MAX_PATH);
    WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, MAX_PATH, NULL, NULL);
    // In a multibyte code page 259 characters can need more than MAX_PATH bytes; the conversion
    // then fails, and this ends whatever it left.
    ansi[MAX_PATH - 1] = '\0';
}

int OsNextSystemProcess(const void *buffer, uint32_t bufferBytes, uint32_t *cursor,
                        OsSystemProcess *process)
{
    static_assert(sizeof process->imageName == MAX_PATH, "the Toolhelp entry's name size");
    uint32_t offset = *cursor;
    /* The cursor is one past the list once the last entry was read. */
    if (offset == 0xFFFFFFFFu) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return 0;
    }
    const char *base = (const char *)buffer;
    if (offset > bufferBytes || bufferBytes - offset < sizeof(NtSystemProcessInformation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* Wine 8 packs its entries without aligning them: each is copied out. */
    NtSystemProcessInformation copy;
    memcpy(&copy, base + offset, sizeof copy);
    const NtSystemProcessInformation *entry = &copy;
    const NtUnicodeString &name = entry->ImageName;
    const char *nameStart = (const char *)name.Buffer;
    // The room left after the name's start is compared with its length, so no pointer past the
    // buffer is formed. Buffer still points into the caller's buffer, not into the copy.
    bool nameInside = name.Length == 0 ||
                      (nameStart >= base && nameStart < base + bufferBytes &&
                       (size_t)(base + bufferBytes - nameStart) >= name.Length);
    // Staying below the remaining bytes keeps the new cursor inside the buffer and its sum from
    // wrapping: at offset 600 of 1000, a step of 400 is refused.
    bool nextInside = entry->NextEntryOffset == 0 ||
                      entry->NextEntryOffset < bufferBytes - offset;
    if (!nameInside || !nextInside) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    OsSystemProcess read;
    read.processId = (uint32_t)(uintptr_t)entry->UniqueProcessId;
    read.parentProcessId = (uint32_t)(uintptr_t)entry->InheritedFromUniqueProcessId;
    read.threadCount = entry->NumberOfThreads;
    read.sessionId = entry->SessionId;
    read.kernel100ns = TimeValue(entry->KernelTime);
    read.user100ns = TimeValue(entry->UserTime);
    read.creation100ns = TimeValue(entry->CreateTime);
    if (read.processId == 0 && name.Length == 0)
        strcpy(read.imageName, "[System Process]");
    else
        ConvertImageName(name, read.imageName);

    *process = read;
    *cursor = entry->NextEntryOffset ? offset + entry->NextEntryOffset : 0xFFFFFFFFu;
    return 1;
}
