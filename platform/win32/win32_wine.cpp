/* Telling Wine from Windows, for the backend's few Wine workarounds. */
#include "platform/win32/win32_internal.h"

#include <windows.h>

#include <atomic>

bool Win32RunningOnWine(void)
{
    /* One answer for the life of the process; two threads racing here only
     * repeat the lookup. */
    static std::atomic<int> onWine{-1};
    int known = onWine.load(std::memory_order_relaxed);
    if (known < 0) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        known = ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
        onWine.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}
