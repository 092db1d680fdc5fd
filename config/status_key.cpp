/*
 * The Status key's life with the service: emptied when the service starts
 * and when it stops. The values in between are the throttles' own
 * (throttle/throttle_status.cpp).
 */
#include "config/config.h"

void ResetStatusKey(void)
{
    /* A crash leaves values behind, and a key made by hand may not be
     * volatile: a new key replaces whatever is there. */
    OsRegDeleteKeyTree(STATUS_KEY_PATH);
    OsKey key;
    if (OsRegCreateVolatileKey(STATUS_KEY_PATH, OS_KEY_QUERY_VALUE, &key) == OS_ERROR_SUCCESS)
        OsRegCloseKey(key);
}

/* Values only: creating the key again at the stop would bring back a
 * service key that a removal has just deleted. */
static void EmptyKey(const char *path)
{
    OsKey key;
    if (OsRegOpenKeyEx(path, OS_KEY_QUERY_VALUE | OS_KEY_SET_VALUE, &key) != OS_ERROR_SUCCESS)
        return;
    /* Each deletion moves the next value to the index; a value that cannot
     * be deleted or named is stepped over. */
    uint32_t index = 0;
    for (;;) {
        char name[256];
        uint32_t nameLength = sizeof name;
        long result = OsRegEnumValueName(key, index, name, &nameLength);
        if (result == OS_ERROR_MORE_DATA) {
            index++;
            continue;
        }
        if (result != OS_ERROR_SUCCESS)
            break;
        if (OsRegDeleteValue(key, name) != OS_ERROR_SUCCESS)
            index++;
    }
    OsRegCloseKey(key);
}

/* The throttles' accounts and sessions (Status\Owners) go with their values. */
void EmptyStatusKey(void)
{
    EmptyKey(STATUS_KEY_PATH);
    EmptyKey(STATUS_OWNERS_KEY_PATH);
}
