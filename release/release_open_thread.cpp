/*
 * OpenThread for a releaser, resolved by the release itself: the start
 * release runs before the monitor's own resolution, and the warden is a
 * process of its own. Each releaser keeps its own resolution, so that two
 * of them (the wardens of a hand-over) never share one.
 */
#include "release/ledger_layout.h"

bool ResolveReleaseOpenThread(ReleaseOpener *opener)
{
    *opener = {};
    OsModule kernel32 = OsLoadLibrary("kernel32.dll");
    if (!kernel32)
        return false;
    auto entry = (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    if (!entry) {
        OsFreeLibrary(kernel32);
        return false;
    }
    *opener = {kernel32, entry};
    return true;
}

void FreeReleaseOpenThread(ReleaseOpener *opener)
{
    if (opener->kernel32)
        OsFreeLibrary(opener->kernel32);
    *opener = {};
}
