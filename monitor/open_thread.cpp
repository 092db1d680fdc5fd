/*
 * OpenThread, looked up in kernel32 at run time rather than linked, so that
 * the executable loads on systems whose kernel32 lacks it.
 */
#include "monitor/monitor_internal.h"
#include "service/service.h"

bool ResolveOpenThread(bool load)
{
    if (!load) {
        OsFreeLibrary(Monitor.Kernel32Module);
        /* An entry point into a released library must not be called again. */
        Monitor.Kernel32Module = nullptr;
        Monitor.OpenThreadEntry = nullptr;
        return true;
    }
    Monitor.Kernel32Module = OsLoadLibrary("kernel32.dll");
    if (!Monitor.Kernel32Module)
        return false;
    Monitor.OpenThreadEntry =
        reinterpret_cast<OsOpenThreadFunction>(OsGetProcAddress(Monitor.Kernel32Module, "OpenThread"));
    return Monitor.OpenThreadEntry != nullptr;
}

struct OpenThreadCall {
    uint32_t access;
    uint32_t threadId;
    OsHandle thread;
};

static void CallOpenThread(void *context)
{
    OpenThreadCall *call = (OpenThreadCall *)context;
    call->thread = Monitor.OpenThreadEntry(call->access, 0, call->threadId);
}

OsHandle OpenThreadById(uint32_t access, uint32_t threadId)
{
    /* Calling a null entry point would fault on Windows; it is reported as
     * that fault everywhere rather than relying on the crash. */
    if (!Monitor.OpenThreadEntry) {
        LogCatalogueEvent(EV_OPEN_THREAD_EXCEPTION);
        return nullptr;
    }
    OpenThreadCall call = {access, threadId, nullptr};
    if (!RunGuarded(CallOpenThread, &call, EV_OPEN_THREAD_EXCEPTION))
        return nullptr;
    return call.thread;
}
