/* Tokens, privileges and account names. */
#include "platform/platform.h"

#include <windows.h>

// Wraps the token, privilege and account calls, writing a caller's outputs only when the system
// has delivered them. A token opened here feeds OsAdjustTokenPrivilege, with a value from
// OsLookupPrivilegeValue, or OsGetTokenUser, whose buffer leads through OsTokenUserSid to
// OsLookupAccountSid.
int OsOpenProcessToken(OsHandle process, uint32_t access, OsHandle *token)
{
    HANDLE opened;
    if (!OpenProcessToken(process, access, &opened)) return 0;
    *token = (OsHandle)opened;
    return 1;
}

int OsLookupPrivilegeValue(const char *privilegeName, OsLuid *luid)
{
    LUID value;
    if (!LookupPrivilegeValueA(NULL, privilegeName, &value)) return 0;
    luid->LowPart = value.LowPart;
    luid->HighPart = value.HighPart;
    return 1;
}

int OsAdjustTokenPrivilege(OsHandle token, const OsLuid *luid, uint32_t attributes)
{
    TOKEN_PRIVILEGES privileges;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid.LowPart = luid->LowPart;
    privileges.Privileges[0].Luid.HighPart = luid->HighPart;
    privileges.Privileges[0].Attributes = attributes;
    // A nonzero result does not prove the privilege was changed: for one the token does not hold,
    // the call still succeeds and leaves ERROR_NOT_ALL_ASSIGNED as the last error.
    return AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL);
}

int OsGetTokenUser(OsHandle token, void *buffer, uint32_t size, uint32_t *returnedLength)
{
    DWORD length = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, buffer, size, &length);
    /* A buffer that is too small still learns the size it needs. */
    if (ok || GetLastError() == ERROR_INSUFFICIENT_BUFFER) *returnedLength = length;
    return ok;
}

// The SID lies in the buffer OsGetTokenUser filled, so it is valid only as long as that buffer.
void *OsTokenUserSid(void *tokenUser) { return ((TOKEN_USER *)tokenUser)->User.Sid; }

int OsLookupAccountSid(void *sid, char *name, uint32_t *nameCount, char *domain,
                       uint32_t *domainCount)
{
    DWORD nameLength = *nameCount;
    DWORD domainLength = *domainCount;
    SID_NAME_USE use;
    BOOL ok = LookupAccountSidA(NULL, sid, name, &nameLength, domain, &domainLength, &use);
    /* Counts come back on success, and as the sizes needed when a buffer is too small. */
    if (ok || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        *nameCount = nameLength;
        *domainCount = domainLength;
    }
    return ok;
}
