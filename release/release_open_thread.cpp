/*
 * OpenThread for a releaser, resolved by the release itself: the start
 * release runs before the monitor's own resolution, and the warden is a
 * process of its own.
 */
#include "release/ledger_layout.h"

static OsModule kernel32;
static OsOpenThreadFunction openThreadEntry;

static OsHandle OpenThreadToRelease(uint32_t access, uint32_t threadId)
{
    return openThreadEntry(access, 0, threadId);
}

ThreadOpener ResolveReleaseOpenThread(void)
{
    if (openThreadEntry)
        return OpenThreadToRelease;
    kernel32 = OsLoadLibrary("kernel32.dll");
    if (!kernel32)
        return nullptr;
    openThreadEntry = (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    if (!openThreadEntry) {
        FreeReleaseOpenThread();
        return nullptr;
    }
    return OpenThreadToRelease;
}

void FreeReleaseOpenThread(void)
{
    openThreadEntry = nullptr;
    if (kernel32)
        OsFreeLibrary(kernel32);
    kernel32 = nullptr;
}

void ForgetReleaseOpenThread(void)
{
    openThreadEntry = nullptr;
    kernel32 = nullptr;
}
