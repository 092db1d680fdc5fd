/* The console operations: -install and -remove. */
#include "config/config.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>

/* After an unexpected end the service manager starts the service again:
 * a few seconds after each failure, the count of failures reset after a day. */
#define RECOVERY_RESTARTS 2u
#define RECOVERY_RESTART_DELAY_MS 5000u
#define RECOVERY_RESET_SECONDS 86400u

static void SetRecoveryActions(OsScHandle service)
{
    if (!OsSetServiceRestartOnFailure(service, RECOVERY_RESTARTS, RECOVERY_RESTART_DELAY_MS,
                                      RECOVERY_RESET_SECONDS))
        printf("Recovery actions not set - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
}

void InstallService(void)
{
    char modulePath[512];
    uint32_t length = OsGetModuleFileName(modulePath, sizeof modulePath);
    if (length == 0 || length >= sizeof modulePath) {
        printf("Unable to install %s - %s\n", SERVICE_DISPLAY_NAME,
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        return;
    }
    /* Quoted, so that a path with blanks names exactly this file. */
    char binaryPath[sizeof modulePath + 2];
    snprintf(binaryPath, sizeof binaryPath, "\"%s\"", modulePath);

    OsScHandle manager = OsOpenSCManager(OS_SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        printf("OpenSCManager failed - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        return;
    }
    OsScHandle service = OsCreateService(
        manager, SERVICE_NAME, SERVICE_DISPLAY_NAME, OS_SERVICE_ALL_ACCESS,
        OS_SERVICE_WIN32_OWN_PROCESS, OS_SERVICE_AUTO_START, OS_SERVICE_ERROR_NORMAL,
        binaryPath, "\0");
    uint32_t createError = OsGetLastError();
    WriteDefaultConfiguration();
    RegisterEventSourceKey(modulePath);
    if (service) {
        printf("%s installed.\n", SERVICE_DISPLAY_NAME);
        SetRecoveryActions(service);
        OsCloseServiceHandle(service);
    } else {
        /* The configuration writer may have changed the last error since. */
        OsSetLastError(createError);
        printf("CreateService failed - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
    }
    OsCloseServiceHandle(manager);
}

static void StopBeforeRemoval(OsScHandle service)
{
    OsServiceStatus status;
    if (!OsControlService(service, OS_SERVICE_CONTROL_STOP, &status))
        return;
    printf("Stopping %s.", SERVICE_DISPLAY_NAME);
    fflush(stdout);
    OsSleep(1000);
    while (OsQueryServiceStatus(service, &status) &&
           status.dwCurrentState == OS_SERVICE_STOP_PENDING) {
        printf(".");
        fflush(stdout);
        OsSleep(1000);
    }
    if (status.dwCurrentState == OS_SERVICE_STOPPED)
        printf("\n%s stopped.\n", SERVICE_DISPLAY_NAME);
    else
        printf("\n%s failed to stop.\n", SERVICE_DISPLAY_NAME);
}

void RemoveService(void)
{
    OsScHandle manager = OsOpenSCManager(OS_SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        printf("OpenSCManager failed - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        return;
    }
    OsScHandle service = OsOpenService(manager, SERVICE_NAME, OS_SERVICE_ALL_ACCESS);
    if (!service) {
        printf("OpenService failed - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        OsCloseServiceHandle(manager);
        return;
    }
    StopBeforeRemoval(service);
    if (OsDeleteService(service)) {
        printf("%s removed.\n", SERVICE_DISPLAY_NAME);
        /* The event source is ours to delete. The manager deletes the
         * service key only once the service has stopped; its Status goes now. */
        OsRegDeleteKeyTree(STATUS_KEY_PATH);
        DeleteEventSourceKey();
    } else
        printf("DeleteService failed - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
    OsCloseServiceHandle(service);
    OsCloseServiceHandle(manager);
}
