/*
 * The exclusion list: image names the monitor never samples. It lives in
 * this process's local atom table, which already compares names without
 * regard to case and ignores a second add of the same name.
 */
#include "config/config.h"

#include <cstring>

/* A bare name of up to 63 characters and its NUL; a full path may be longer. */
#define EXCEPTION_NAME_BYTES 64
#define EXCEPTION_PATH_BYTES 1024

bool LoadExclusions(void)
{
    OsKey key;
    if (OsRegOpenKeyEx(EXCEPTIONS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return false;
    ResetTrustedExclusions();
    /* A bare name too long for its buffer is longer than any image name
     * the monitor compares, so it is passed over, as is a path too long
     * for its own; any other failure (normally the end of the values) ends
     * the list. */
    for (uint32_t index = 0;; index++) {
        char name[EXCEPTION_PATH_BYTES];
        uint32_t nameLength = sizeof name;
        long result = OsRegEnumValueName(key, index, name, &nameLength);
        if (result == OS_ERROR_MORE_DATA)
            continue;
        if (result != OS_ERROR_SUCCESS)
            break;
        if (IsSpecificEntry(name))
            AddExclusionPath(name);
        else if (nameLength < EXCEPTION_NAME_BYTES)
            OsAddAtom(name);
    }
    OsRegCloseKey(key);
    /* Excluded whatever the key lists. "[System Process]" is the idle
     * process's name in the process list, which no install entry matches. */
    OsAddAtom("cobaltreed.exe");
    OsAddAtom("[System Process]");
    return true;
}

bool IsExcluded(const char *imageName) { return OsFindAtom(imageName) != 0; }
