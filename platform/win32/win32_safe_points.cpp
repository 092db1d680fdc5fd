/*
 * Whether a suspended thread may hold a lock its process shares: its
 * instruction pointer against the system's own modules, and its process's
 * loader lock read from outside.
 *
 * The system's modules lie at the same address in every 64-bit process of
 * a boot (Windows maps a system DLL once and shares it), so their ranges
 * are those of the service's own copies, found once.
 */
#include "platform/platform.h"

#include <windows.h>

#include <atomic>

struct ModuleRange {
    uintptr_t start, end;
};

static ModuleRange SystemModules[3];
static std::atomic<int> SystemModulesFound;

static ModuleRange RangeOf(const char *name)
{
    HMODULE module = GetModuleHandleA(name);
    if (!module)
        return {0, 0};
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)module;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)((const char *)module + dos->e_lfanew);
    uintptr_t start = (uintptr_t)module;
    return {start, start + nt->OptionalHeader.SizeOfImage};
}

static bool InSystemModules(uintptr_t address)
{
    if (!SystemModulesFound.load()) {
        SystemModules[0] = RangeOf("ntdll.dll");
        SystemModules[1] = RangeOf("kernelbase.dll");
        SystemModules[2] = RangeOf("kernel32.dll");
        SystemModulesFound.store(1);
    }
    for (const ModuleRange &range : SystemModules)
        if (address >= range.start && address < range.end)
            return true;
    return false;
}

typedef LONG(WINAPI *QueryInformationProcessFunction)(HANDLE, int, void *, ULONG, ULONG *);

struct BasicInformation {
    LONG exitStatus;
    void *pebBase;
    ULONG_PTR affinity, basePriority, processId, parentProcessId;
};

/* The 64-bit PEB's LoaderLock, and the critical section's OwningThread. */
#define PEB_LOADER_LOCK_OFFSET 0x110
#define CRITICAL_SECTION_OWNER_OFFSET 0x10

static bool ReadPointer(HANDLE process, const void *address, uintptr_t *value)
{
    SIZE_T read = 0;
    return ReadProcessMemory(process, address, value, sizeof *value, &read) && read == sizeof *value;
}

/* 1: it owns the loader lock, 0: it does not, -1: cannot tell. */
static int OwnsLoaderLock(HANDLE process, uint32_t threadId)
{
    static QueryInformationProcessFunction query = (QueryInformationProcessFunction)(void *)
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
    BasicInformation basic;
    if (!query || query(process, 0, &basic, sizeof basic, NULL) != 0 || !basic.pebBase)
        return -1;
    uintptr_t lock, owner;
    if (!ReadPointer(process, (const char *)basic.pebBase + PEB_LOADER_LOCK_OFFSET, &lock) || !lock ||
        !ReadPointer(process, (const char *)lock + CRITICAL_SECTION_OWNER_OFFSET, &owner))
        return -1;
    return owner == (uintptr_t)threadId ? 1 : 0;
}

OsLockCheck OsCheckSharedLocks(OsHandle thread, OsHandle process, uint32_t threadId)
{
    BOOL wow64 = FALSE;
    if (!IsWow64Process((HANDLE)process, &wow64) || wow64)
        return OS_LOCK_UNKNOWN;
    CONTEXT context;
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext((HANDLE)thread, &context))
        return OS_LOCK_UNKNOWN;
    if (InSystemModules((uintptr_t)context.Rip))
        return OS_LOCK_MAY_BE_HELD;
    int owns = OwnsLoaderLock((HANDLE)process, threadId);
    if (owns < 0)
        return OS_LOCK_UNKNOWN;
    return owns ? OS_LOCK_MAY_BE_HELD : OS_LOCK_CLEAR;
}
