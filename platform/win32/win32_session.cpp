/* The Terminal Services session of a process. */
#include "platform/platform.h"

#include <windows.h>

int OsProcessIdToSessionId(uint32_t processId, uint32_t *sessionId)
{
    DWORD session;
    if (!ProcessIdToSessionId(processId, &session))
        return 0;
    *sessionId = session;
    return 1;
}
