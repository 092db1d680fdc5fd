/*
 * A process's image path read without opening the process, from
 * NtQuerySystemInformation(SystemProcessIdInformation), and the Windows
 * folder. The system names the image by its device ("\Device\
 * HarddiskVolume2\Windows\..."); the drive whose device that is gives it
 * back its letter. Where the system has no such query (Wine 8 answers
 * STATUS_INVALID_INFO_CLASS), the path comes from QueryFullProcessImageNameW
 * through an open for limited-information access, which protected
 * processes grant too.
 */
#include "platform/platform.h"
#include "platform/win32/win32_nt_process_list.h"

#include <windows.h>

#define NT_SYSTEM_PROCESS_ID_INFORMATION_CLASS 88
#define WIDE_PATH_CHARS 32768u
#define DEVICE_NAME_CHARS 512u

struct NtSystemProcessIdInformation {
    HANDLE ProcessId;
    NtUnicodeString ImageName;
};

static bool StartsWith(const WCHAR *text, const WCHAR *prefix, size_t *prefixChars)
{
    size_t i = 0;
    for (; prefix[i]; i++)
        if (towlower(text[i]) != towlower(prefix[i]))
            return false;
    *prefixChars = i;
    return true;
}

/* "X:\..." for a device path on a drive, or the path itself as a drive
 * path already ("\??\X:\..." or "X:\..."); false for anything else. */
static bool ToDrivePath(const WCHAR *ntPath, WCHAR *drivePath, size_t drivePathChars)
{
    size_t skip = 0;
    if (StartsWith(ntPath, L"\\??\\", &skip))
        ntPath += skip;
    if (ntPath[0] && ntPath[1] == L':' && ntPath[2] == L'\\') {
        if (lstrlenW(ntPath) >= (int)drivePathChars)
            return false;
        lstrcpyW(drivePath, ntPath);
        return true;
    }
    WCHAR drive[3] = L"A:";
    for (WCHAR letter = L'A'; letter <= L'Z'; letter++) {
        drive[0] = letter;
        WCHAR device[DEVICE_NAME_CHARS];
        if (!QueryDosDeviceW(drive, device, DEVICE_NAME_CHARS))
            continue;
        size_t deviceChars = 0;
        if (!StartsWith(ntPath, device, &deviceChars) || ntPath[deviceChars] != L'\\')
            continue;
        if (2 + lstrlenW(ntPath + deviceChars) >= (int)drivePathChars)
            return false;
        drivePath[0] = letter;
        drivePath[1] = L':';
        lstrcpyW(drivePath + 2, ntPath + deviceChars);
        return true;
    }
    return false;
}

static uint32_t ToUtf8(const WCHAR *wide, char *path, uint32_t bytes)
{
    int needed = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
    if (needed <= 0 || (uint32_t)needed > bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, path, needed, NULL, NULL);
    return (uint32_t)needed - 1;
}

#define NT_STATUS_INVALID_INFO_CLASS ((LONG)0xC0000003L)

typedef BOOL(WINAPI *QueryFullProcessImageNameCall)(HANDLE process, DWORD flags, LPWSTR name,
                                                    PDWORD size);

/* The drive path by an open, into drivePath; false with the last error. */
static bool QueryByOpening(uint32_t processId, WCHAR *drivePath, DWORD drivePathChars)
{
    const DWORD limitedInformation = 0x1000; /* PROCESS_QUERY_LIMITED_INFORMATION */
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    QueryFullProcessImageNameCall query =
        kernel32 ? (QueryFullProcessImageNameCall)(void *)GetProcAddress(
                       kernel32, "QueryFullProcessImageNameW")
                 : NULL;
    if (!query) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    HANDLE process = OpenProcess(limitedInformation, FALSE, processId);
    if (!process)
        return false;
    DWORD chars = drivePathChars;
    BOOL read = query(process, 0, drivePath, &chars);
    DWORD error = GetLastError();
    CloseHandle(process);
    SetLastError(error);
    return read != 0;
}

uint32_t OsQueryProcessImagePath(uint32_t processId, char *path, uint32_t bytes)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    NtQuerySystemInformationCall query =
        ntdll ? (NtQuerySystemInformationCall)(void *)GetProcAddress(ntdll,
                                                                     "NtQuerySystemInformation")
              : NULL;
    if (!query) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    HANDLE heap = GetProcessHeap();
    WCHAR *buffers = (WCHAR *)HeapAlloc(heap, 0, 2 * WIDE_PATH_CHARS * sizeof(WCHAR));
    if (!buffers) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    WCHAR *ntPath = buffers, *drivePath = buffers + WIDE_PATH_CHARS;
    NtSystemProcessIdInformation information;
    information.ProcessId = (HANDLE)(ULONG_PTR)processId;
    information.ImageName.Length = 0;
    information.ImageName.MaximumLength = (USHORT)((WIDE_PATH_CHARS - 1) * sizeof(WCHAR) & 0xFFFE);
    information.ImageName.Buffer = ntPath;
    ULONG returned = 0;
    LONG status = query(NT_SYSTEM_PROCESS_ID_INFORMATION_CLASS, &information, sizeof information,
                        &returned);
    uint32_t length = 0;
    if (status == NT_STATUS_INVALID_INFO_CLASS) {
        if (QueryByOpening(processId, drivePath, WIDE_PATH_CHARS))
            length = ToUtf8(drivePath, path, bytes);
    } else if (status != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        ntPath[information.ImageName.Length / sizeof(WCHAR)] = 0;
        if (!ToDrivePath(ntPath, drivePath, WIDE_PATH_CHARS))
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            length = ToUtf8(drivePath, path, bytes);
    }
    HeapFree(heap, 0, buffers);
    return length;
}

uint32_t OsGetSystemWindowsDirectory(char *path, uint32_t bytes)
{
    UINT length = GetSystemWindowsDirectoryA(path, bytes);
    return length < bytes ? length : 0;
}
