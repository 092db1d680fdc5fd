/* This process's local atom table and environment block. */
#include "platform/platform.h"

#include <windows.h>

// Zero means the atom could not be added.
uint16_t OsAddAtom(const char *name) { return AddAtomA(name); }

uint16_t OsFindAtom(const char *name) { return FindAtomA(name); }

// Returns zero on success, the reverse of the two calls above.
uint16_t OsDeleteAtom(uint16_t atom) { return DeleteAtom(atom); }

uint32_t OsGetEnvironmentVariable(const char *name, char *buffer, uint32_t size)
{
    // A value of "abc" returns 3, but 4 if size is under 4.
    return GetEnvironmentVariableA(name, buffer, size);
}

int OsSetEnvironmentVariable(const char *name, const char *value)
{
    return SetEnvironmentVariableA(name, value);
}
