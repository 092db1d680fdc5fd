/* Tool Help snapshots, access to other processes, and run-time linking. */
#include "platform/platform.h"

#include <windows.h>

#include <tlhelp32.h>
#include <string.h>

OsHandle OsCreateToolhelp32Snapshot(uint32_t flags, uint32_t processId)
{
    return (OsHandle)CreateToolhelp32Snapshot(flags, processId);
}

static void CopyProcessEntry(const PROCESSENTRY32 &from, OsProcessEntry *to)
{
    to->th32ProcessID = from.th32ProcessID;
    to->cntThreads = from.cntThreads;
    to->th32ParentProcessID = from.th32ParentProcessID;
    memcpy(to->szExeFile, from.szExeFile, sizeof to->szExeFile);
    to->szExeFile[sizeof to->szExeFile - 1] = '\0';
}

static void CopyThreadEntry(const THREADENTRY32 &from, OsThreadEntry32 *to)
{
    to->th32ThreadID = from.th32ThreadID;
    to->th32OwnerProcessID = from.th32OwnerProcessID;
    to->tpBasePri = from.tpBasePri;
}

/* One walk step: the record's size depends on the build (PROCESSENTRY32 is
 * 304 bytes on x64, 296 on 32-bit), so it is always taken from sizeof, and
 * the caller's entry is written only when the step delivered one. */
template <typename Record, typename Entry>
static int WalkStep(BOOL(WINAPI *step)(HANDLE, Record *), void (*copy)(const Record &, Entry *),
                    OsHandle snapshot, Entry *entry)
{
    Record record;
    record.dwSize = sizeof record;
    if (!step(snapshot, &record)) return 0;
    copy(record, entry);
    return 1;
}

int OsProcess32First(OsHandle snapshot, OsProcessEntry *entry)
{
    return WalkStep(Process32First, CopyProcessEntry, snapshot, entry);
}

int OsProcess32Next(OsHandle snapshot, OsProcessEntry *entry)
{
    return WalkStep(Process32Next, CopyProcessEntry, snapshot, entry);
}

int OsThread32First(OsHandle snapshot, OsThreadEntry32 *entry)
{
    return WalkStep(Thread32First, CopyThreadEntry, snapshot, entry);
}

int OsThread32Next(OsHandle snapshot, OsThreadEntry32 *entry)
{
    return WalkStep(Thread32Next, CopyThreadEntry, snapshot, entry);
}

OsHandle OsOpenProcess(uint32_t access, int inherit, uint32_t processId)
{
    return (OsHandle)OpenProcess(access, inherit, processId);
}

OsModule OsLoadLibrary(const char *name) { return (OsModule)LoadLibraryA(name); }

void *OsGetProcAddress(OsModule module, const char *name)
{
    return (void *)GetProcAddress((HMODULE)module, name);
}

int OsFreeLibrary(OsModule module) { return FreeLibrary((HMODULE)module); }
