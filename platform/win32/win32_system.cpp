/* Memory, last-error codes and their texts, and facts about the system. */
#include "platform/platform.h"

#include <windows.h>

#include <stdlib.h>

// Passes memory, error and system queries straight to the C runtime and Win32; blocks from
// OsAllocate go back through OsFree, but message texts through OsLocalFree, as they come from
// another allocator.
void *OsAllocate(size_t bytes) { return malloc(bytes); }

void OsFree(void *block) { free(block); }

uint32_t OsGetLastError(void) { return GetLastError(); }

void OsSetLastError(uint32_t code) { SetLastError(code); }

uint32_t OsFormatMessage(uint32_t code, char **text)
{
    char *allocated = NULL;
    // With ALLOCATE_BUFFER the system stores a pointer through the buffer argument, hence the cast
    // of its address.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  NULL, code, 0, (LPSTR)&allocated, 0, NULL);
    if (length == 0) return 0;
    *text = allocated;
    return length;
}

void OsLocalFree(void *text) { LocalFree(text); }

uint32_t OsGetVersion(void) { return GetVersion(); }

uint32_t OsGetProcessorCount(void)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

uint32_t OsGetAllGroupsProcessorCount(void)
{
    typedef DWORD(WINAPI * ActiveProcessorCountCall)(WORD groupNumber);
    const WORD allProcessorGroups = 0xFFFF;
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    ActiveProcessorCountCall count =
        kernel32 ? (ActiveProcessorCountCall)(void *)GetProcAddress(kernel32,
                                                                    "GetActiveProcessorCount")
                 : NULL;
    return count ? count(allProcessorGroups) : 0;
}

uint32_t OsGetModuleFileName(char *buffer, uint32_t size)
{
    return GetModuleFileNameA(NULL, buffer, size);
}

void OsExitProcess(int status) { exit(status); }
