/*
 * The debug privilege lets the service open the processes and threads of
 * other accounts; without it monitoring goes on over what it can open.
 */
#include "monitor/monitor.h"
#include "service/service.h"

bool EnableDebugPrivilege(void)
{
    OsLuid luid;
    if (!OsLookupPrivilegeValue("SeDebugPrivilege", &luid)) {
        LogCatalogueEvent(EV_PRIVILEGE_LOOKUP);
        return false;
    }
    OsHandle token;
    if (!OsOpenProcessToken(OsGetCurrentProcess(), OS_TOKEN_ADJUST_PRIVILEGES | OS_TOKEN_QUERY,
                            &token)) {
        LogCatalogueEvent(EV_PRIVILEGE_OPEN_TOKEN);
        return false;
    }
    /* The call succeeds even when the token does not hold the privilege
     * (ERROR_NOT_ALL_ASSIGNED), so only the last error tells. */
    OsAdjustTokenPrivilege(token, &luid, OS_SE_PRIVILEGE_ENABLED);
    bool enabled = OsGetLastError() == OS_ERROR_SUCCESS;
    if (!enabled)
        LogCatalogueEvent(EV_PRIVILEGE_ADJUST);
    OsCloseHandle(token);
    return enabled;
}
