/*
 * Handles given to the seam's calls, for compile_check.cmake: the file as it
 * stands must compile, and with any one CHECK_ macro defined must not, with
 * the quoted words in the compiler's errors.
 */
#include "platform/platform.h"

void RightCalls(OsHandle thread, OsKey key, OsScHandle service, OsEventSource source,
                OsModule module, OsStatusHandle status, OsServiceStatus *record)
{
    OsHandle waited[2] = {thread, OsCreateEvent()};
    OsWaitForMultipleObjects(2, waited, 0, 0);
    OsCloseHandle(thread);
    OsRegCloseKey(key);
    OsCloseServiceHandle(service);
    OsDeregisterEventSource(source);
    OsFreeLibrary(module);
    OsSetServiceStatus(status, record);
    void *context = thread;
    (void)context;

#ifdef CHECK_KEY_TO_CLOSE_HANDLE /* expects "OsCloseHandle" */
    OsCloseHandle(key);
#endif
#ifdef CHECK_HANDLE_TO_CLOSE_KEY /* expects "OsRegCloseKey" */
    OsRegCloseKey(thread);
#endif
#ifdef CHECK_SERVICE_TO_CLOSE_HANDLE /* expects "OsCloseHandle" */
    OsCloseHandle(service);
#endif
#ifdef CHECK_HANDLE_TO_CLOSE_SERVICE /* expects "OsCloseServiceHandle" */
    OsCloseServiceHandle(thread);
#endif
#ifdef CHECK_SOURCE_TO_CLOSE_HANDLE /* expects "OsCloseHandle" */
    OsCloseHandle(source);
#endif
#ifdef CHECK_MODULE_TO_CLOSE_HANDLE /* expects "OsCloseHandle" */
    OsCloseHandle(module);
#endif
#ifdef CHECK_STATUS_TO_SERVICE_CALL /* expects "OsQueryServiceStatus" */
    OsQueryServiceStatus(status, record);
#endif
#ifdef CHECK_ANY_POINTER_AS_HANDLE /* expects "OsCloseHandle" */
    OsCloseHandle(context);
#endif
}
