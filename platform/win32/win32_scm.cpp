/* The service control manager: the dispatcher and status reports of the
 * service role, and the manager calls of the console role. */
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

#include <windows.h>

/* The system calls the service entry and the handler with its own calling
 * convention and types; a process hosts one service, so one slot each. */
static OsServiceMain RegisteredEntry;
static OsServiceHandler RegisteredHandler;

static void WINAPI ServiceMainTrampoline(DWORD argc, LPSTR *argv)
{
    RegisteredEntry(argc, argv);
}

static void WINAPI HandlerTrampoline(DWORD control) { RegisteredHandler(control); }

static void CopyStatusOut(const SERVICE_STATUS &from, OsServiceStatus *to)
{
    to->dwServiceType = from.dwServiceType;
    to->dwCurrentState = from.dwCurrentState;
    to->dwControlsAccepted = from.dwControlsAccepted;
    to->dwWin32ExitCode = from.dwWin32ExitCode;
    to->dwServiceSpecificExitCode = from.dwServiceSpecificExitCode;
    to->dwCheckPoint = from.dwCheckPoint;
    to->dwWaitHint = from.dwWaitHint;
}

int OsStartServiceCtrlDispatcher(const char *serviceName, OsServiceMain entry)
{
    RegisteredEntry = entry;
    SERVICE_TABLE_ENTRYA table[2] = {
        {(LPSTR)serviceName, ServiceMainTrampoline},
        {NULL, NULL},
    };
    return StartServiceCtrlDispatcherA(table);
}

OsStatusHandle OsRegisterServiceCtrlHandler(const char *serviceName, OsServiceHandler handler)
{
    RegisteredHandler = handler;
    return (OsStatusHandle)RegisterServiceCtrlHandlerA(serviceName, HandlerTrampoline);
}

int OsSetServiceStatus(OsStatusHandle handle, const OsServiceStatus *status)
{
    SERVICE_STATUS record;
    record.dwServiceType = status->dwServiceType;
    record.dwCurrentState = status->dwCurrentState;
    record.dwControlsAccepted = status->dwControlsAccepted;
    record.dwWin32ExitCode = status->dwWin32ExitCode;
    record.dwServiceSpecificExitCode = status->dwServiceSpecificExitCode;
    record.dwCheckPoint = status->dwCheckPoint;
    record.dwWaitHint = status->dwWaitHint;
    return SetServiceStatus((SERVICE_STATUS_HANDLE)handle, &record);
}

OsScHandle OsOpenSCManager(uint32_t access) { return (OsScHandle)OpenSCManagerA(NULL, NULL, access); }

OsScHandle OsCreateService(OsScHandle manager, const char *serviceName, const char *displayName,
                           uint32_t access, uint32_t serviceType, uint32_t startType,
                           uint32_t errorControl, const char *binaryPath,
                           const char *dependencies)
{
    return (OsScHandle)CreateServiceA((SC_HANDLE)manager, serviceName, displayName, access, serviceType,
                          startType, errorControl, binaryPath, NULL, NULL, dependencies, NULL,
                          NULL);
}

OsScHandle OsOpenService(OsScHandle manager, const char *serviceName, uint32_t access)
{
    return (OsScHandle)OpenServiceA((SC_HANDLE)manager, serviceName, access);
}

int OsControlService(OsScHandle service, uint32_t control, OsServiceStatus *status)
{
    SERVICE_STATUS record = {};
    BOOL ok = ControlService((SC_HANDLE)service, control, &record);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    /* Wine's service manager drops its pipe to a service process as soon as
     * the service reports SERVICE_STOPPED, so a handler that reports it
     * before returning (ours does, one second after the stop control) gets
     * ERROR_BROKEN_PIPE back although the control was delivered. Under Wine
     * that answer means accepted; the service's status is then queried. */
    if (!ok && error == ERROR_BROKEN_PIPE && Win32RunningOnWine() &&
        QueryServiceStatus((SC_HANDLE)service, &record)) {
        ok = TRUE;
        error = ERROR_SUCCESS;
    }
    /* On these refusals the system still returns the service's current status. */
    if (ok || error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
        error == ERROR_SERVICE_NOT_ACTIVE)
        CopyStatusOut(record, status);
    SetLastError(error);
    return ok;
}

int OsQueryServiceStatus(OsScHandle service, OsServiceStatus *status)
{
    SERVICE_STATUS record;
    BOOL ok = QueryServiceStatus((SC_HANDLE)service, &record);
    if (ok) CopyStatusOut(record, status);
    return ok;
}

int OsDeleteService(OsScHandle service) { return DeleteService((SC_HANDLE)service); }

int OsCloseServiceHandle(OsScHandle handle) { return CloseServiceHandle((SC_HANDLE)handle); }
