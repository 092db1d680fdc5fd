/*
 * The processes a detection pass leaves alone because their account's
 * Accounts entry is "exclude". Owners are looked up only when some entry
 * excludes an account.
 */
#include "config/config.h"
#include "throttle/fine_candidates.h"
#include "throttle/throttle.h"

#include <cstring>

#define OWNER_NAME_CHARS 64

bool *FindAccountExcludedProcesses(const OverloadedProcess *processes, uint32_t processCount)
{
    if (processCount == 0 || !AnyAccountExcluded())
        return nullptr;
    bool *excluded = (bool *)OsAllocate(processCount * sizeof(bool));
    if (!excluded)
        return nullptr;
    for (uint32_t i = 0; i < processCount; i++) {
        char userName[OWNER_NAME_CHARS], domainName[OWNER_NAME_CHARS];
        /* A process whose owner can't be read is not known to be excluded. */
        excluded[i] = LookupProcessOwner(processes[i].entry.th32ProcessID, userName, domainName) &&
                      AccountIsExcluded(domainName, userName);
    }
    return excluded;
}
