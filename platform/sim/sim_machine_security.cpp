/*
 * Access tokens of the simulated processes: privilege lookup and adjustment
 * on the service's own token, and the token user with its account lookup
 * for the owner of any process.
 *
 * The token user record is written into the caller's buffer like
 * GetTokenInformation does: a header whose pointer leads to the SID, and the
 * SID itself right behind it in the same buffer. The SID is a record of our
 * own that names an entry of the machine's account table.
 */
#include "platform/sim/sim_machine.h"

#include <cctype>
#include <cstring>

struct Token {
    std::shared_ptr<SimMachineProcess> process;
    uint32_t access;
};

struct TokenUserHeader {
    void *sid;
    uint32_t attributes;
};

struct SimSid {
    char tag[4];
    uint32_t account;
    uint32_t reserved[5];
};

static const char sidTag[4] = {'S', 'S', 'I', 'D'};
/* What Wine answers for a user SID on 64 bits; callers size their buffers by it. */
static const uint32_t tokenUserBytes = sizeof(TokenUserHeader) + sizeof(SimSid);

struct Account {
    std::string user;
    std::string domain;
};
static std::vector<Account> accounts;

static uint32_t adjustPrivilegeError;
static bool debugPrivilegeEnabled;

void SimMachineSecurityReset()
{
    accounts.clear();
    adjustPrivilegeError = 0;
    debugPrivilegeEnabled = false;
}

void SimSetAdjustPrivilegeError(uint32_t error) { adjustPrivilegeError = error; }
bool SimDebugPrivilegeEnabled() { return debugPrivilegeEnabled; }

/* ---- Privileges ---------------------------------------------------------------- */

static const struct {
    const char *name;
    uint32_t lowPart;
} privileges[] = {
    {"SeIncreaseBasePriorityPrivilege", 14},
    {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},
    {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},
    {"SeChangeNotifyPrivilege", 23},
};
static const uint32_t debugPrivilege = 20;

static bool SameText(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (toupper((unsigned char)*a) != toupper((unsigned char)*b))
            return false;
    return *a == *b;
}

int OsLookupPrivilegeValue(const char *privilegeName, OsLuid *luid)
{
    if (SimEnter(SIM_OP_LOOKUP_PRIVILEGE))
        return 0;
    for (auto &privilege : privileges)
        if (privilegeName && SameText(privilegeName, privilege.name)) {
            *luid = {privilege.lowPart, 0};
            return 1;
        }
    OsSetLastError(SIM_ERROR_NO_SUCH_PRIVILEGE);
    return 0;
}

int OsOpenProcessToken(OsHandle process, uint32_t access, OsHandle *token)
{
    if (SimEnterOn(SIM_OP_OPEN_PROCESS_TOKEN, SimTargetOfProcessHandle(process)))
        return 0;
    auto record = SimMachineProcessOf(
        process, OS_PROCESS_QUERY_INFORMATION | SIM_PROCESS_QUERY_LIMITED_INFORMATION);
    if (!record)
        return 0;
    *token = SimHandleNew(SIM_HANDLE_TOKEN, std::make_shared<Token>(Token{record, access}));
    return 1;
}

static Token *TokenOf(OsHandle token, uint32_t accessBit)
{
    Token *opened = (Token *)SimHandleObject(token, SIM_HANDLE_TOKEN).get();
    if (!opened) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(opened->access & accessBit)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return opened;
}

int OsAdjustTokenPrivilege(OsHandle token, const OsLuid *luid, uint32_t attributes)
{
    if (SimEnter(SIM_OP_ADJUST_PRIVILEGE))
        return 0;
    Token *opened = TokenOf(token, OS_TOKEN_ADJUST_PRIVILEGES);
    if (!opened)
        return 0;
    if (!luid) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* Windows reports a privilege the token does not hold as success with
     * ERROR_NOT_ALL_ASSIGNED; any other error is a plain failure. */
    if (adjustPrivilegeError != 0) {
        OsSetLastError(adjustPrivilegeError);
        return adjustPrivilegeError == OS_ERROR_NOT_ALL_ASSIGNED;
    }
    if (opened->process->own && luid->LowPart == debugPrivilege && luid->HighPart == 0)
        debugPrivilegeEnabled = (attributes & OS_SE_PRIVILEGE_ENABLED) != 0;
    OsSetLastError(OS_ERROR_SUCCESS);
    return 1;
}

/* ---- Token user and account lookup ---------------------------------------------- */

static uint32_t AccountIndex(const SimMachineProcess &process)
{
    for (size_t i = 0; i < accounts.size(); i++)
        if (accounts[i].user == process.user && accounts[i].domain == process.domain)
            return (uint32_t)i;
    accounts.push_back({process.user, process.domain});
    return (uint32_t)accounts.size() - 1;
}

int OsGetTokenUser(OsHandle token, void *buffer, uint32_t size, uint32_t *returnedLength)
{
    if (SimEnter(SIM_OP_GET_TOKEN_USER))
        return 0;
    Token *opened = TokenOf(token, OS_TOKEN_QUERY);
    if (!opened)
        return 0;
    if (returnedLength)
        *returnedLength = tokenUserBytes;
    if (!buffer || size < tokenUserBytes) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    SimSid sid;
    memset(&sid, 0, sizeof sid);
    memcpy(sid.tag, sidTag, sizeof sid.tag);
    sid.account = AccountIndex(*opened->process);
    /* The caller's buffer need not be aligned for a pointer: copy bytes. */
    char *bytes = (char *)buffer;
    TokenUserHeader header = {bytes + sizeof(TokenUserHeader), 0};
    memcpy(bytes, &header, sizeof header);
    memcpy(bytes + sizeof header, &sid, sizeof sid);
    return 1;
}

void *OsTokenUserSid(void *tokenUser)
{
    TokenUserHeader header;
    memcpy(&header, tokenUser, sizeof header);
    return header.sid;
}

static void CopyName(const std::string &name, char *buffer, uint32_t *count)
{
    memcpy(buffer, name.c_str(), name.size() + 1);
    *count = (uint32_t)name.size();
}

int OsLookupAccountSid(void *sid, char *name, uint32_t *nameCount, char *domain,
                       uint32_t *domainCount)
{
    if (SimEnter(SIM_OP_LOOKUP_ACCOUNT_SID))
        return 0;
    SimSid record;
    if (sid)
        memcpy(&record, sid, sizeof record);
    if (!sid || memcmp(record.tag, sidTag, sizeof sidTag) != 0) {
        OsSetLastError(SIM_ERROR_INVALID_SID);
        return 0;
    }
    if (!nameCount || !domainCount) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* A process whose owner the test left empty has an account nobody knows. */
    if (record.account >= accounts.size() || accounts[record.account].user.empty()) {
        OsSetLastError(OS_ERROR_NONE_MAPPED);
        return 0;
    }
    const Account &account = accounts[record.account];
    uint32_t nameNeeded = (uint32_t)account.user.size() + 1;
    uint32_t domainNeeded = (uint32_t)account.domain.size() + 1;
    if (!name || !domain || *nameCount < nameNeeded || *domainCount < domainNeeded) {
        *nameCount = nameNeeded;
        *domainCount = domainNeeded;
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    CopyName(account.user, name, nameCount);
    CopyName(account.domain, domain, domainCount);
    return 1;
}
