/*
 * The account a process runs under, from its access token.
 */
#include "service/service.h"
#include "throttle/throttle.h"

#include <cstring>

#define OWNER_NAME_CHARS 64
#define TOKEN_USER_BYTES 64

/* The region's state: on Windows a fault leaves the region's frame behind,
 * so what the clean-up needs lives here. */
struct OwnerLookup {
    uint32_t processId;
    char *userName;
    char *domainName;
    OsHandle volatile process;
    OsHandle volatile token;
    volatile bool found;
    uint64_t tokenUser[TOKEN_USER_BYTES / sizeof(uint64_t)]; /* aligned for its pointer */
    char foundUser[OWNER_NAME_CHARS];
    char foundDomain[OWNER_NAME_CHARS];
};

static void LookUpOwner(void *context)
{
    OwnerLookup *lookup = (OwnerLookup *)context;
    lookup->process = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, lookup->processId);
    if (!lookup->process)
        return;
    /* Without a token the query below fails, which says all there is to say. */
    OsHandle token = nullptr;
    OsOpenProcessToken(lookup->process, OS_TOKEN_QUERY, &token);
    lookup->token = token;
    uint32_t returnedBytes = 0;
    if (!OsGetTokenUser(lookup->token, lookup->tokenUser, TOKEN_USER_BYTES, &returnedBytes))
        return;
    uint32_t userChars = OWNER_NAME_CHARS, domainChars = OWNER_NAME_CHARS;
    if (!OsLookupAccountSid(OsTokenUserSid(lookup->tokenUser), lookup->foundUser, &userChars,
                            lookup->foundDomain, &domainChars))
        return;
    strcpy(lookup->userName, lookup->foundUser);
    strcpy(lookup->domainName, lookup->foundDomain);
    lookup->found = true;
}

bool LookupProcessOwner(uint32_t processId, char *userName, char *domainName)
{
    userName[0] = 0;
    domainName[0] = 0;
    OwnerLookup lookup;
    memset(&lookup, 0, sizeof lookup);
    lookup.processId = processId;
    lookup.userName = userName;
    lookup.domainName = domainName;
    bool completed = RunGuarded(LookUpOwner, &lookup, EV_OWNER_EXCEPTION) != 0;
    /* The handles are closed on every way out, a fault included; a close
     * that faults is reported, and the other handle still closed. */
    CloseHandleAfterFault(&lookup.token, EV_OWNER_EXCEPTION);
    CloseHandleAfterFault(&lookup.process, EV_OWNER_EXCEPTION);
    return completed && lookup.found;
}
