/* Tool Help snapshots, access to other processes, and run-time linking. */
#include "platform/platform.h"

#include <windows.h>

#include <tlhelp32.h>
#include <string.h>

OsHandle OsCreateToolhelp32Snapshot(uint32_t flags, uint32_t processId)
{
    return CreateToolhelp32Snapshot(flags, processId);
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

/* The record's size depends on the build (304 bytes on x64, 296 on 32-bit):
 * always take it from sizeof. */
int OsProcess32First(OsHandle snapshot, OsProcessEntry *entry)
{
    PROCESSENTRY32 record;
    record.dwSize = sizeof record;
    if (!Process32First(snapshot, &record)) return 0;
    CopyProcessEntry(record, entry);
    return 1;
}

int OsProcess32Next(OsHandle snapshot, OsProcessEntry *entry)
{
    PROCESSENTRY32 record;
    record.dwSize = sizeof record;
    if (!Process32Next(snapshot, &record)) return 0;
    CopyProcessEntry(record, entry);
    return 1;
}

int OsThread32First(OsHandle snapshot, OsThreadEntry32 *entry)
{
    THREADENTRY32 record;
    record.dwSize = sizeof record;
    if (!Thread32First(snapshot, &record)) return 0;
    CopyThreadEntry(record, entry);
    return 1;
}

int OsThread32Next(OsHandle snapshot, OsThreadEntry32 *entry)
{
    THREADENTRY32 record;
    record.dwSize = sizeof record;
    if (!Thread32Next(snapshot, &record)) return 0;
    CopyThreadEntry(record, entry);
    return 1;
}

OsHandle OsOpenProcess(uint32_t access, int inherit, uint32_t processId)
{
    return OpenProcess(access, inherit, processId);
}

OsModule OsLoadLibrary(const char *name) { return LoadLibraryA(name); }

void *OsGetProcAddress(OsModule module, const char *name)
{
    return (void *)GetProcAddress((HMODULE)module, name);
}

int OsFreeLibrary(OsModule module) { return FreeLibrary((HMODULE)module); }
