/*
 * The records of NtQuerySystemInformation(SystemProcessInformation), as
 * far as the backend reads them: one SYSTEM_PROCESS_INFORMATION per
 * process, each followed by its threads' records, which are not read
 * (Wine 8 does not fill them reliably).
 */
#ifndef LARKSPIRE_WIN32_NT_PROCESS_LIST_H
#define LARKSPIRE_WIN32_NT_PROCESS_LIST_H

#include <windows.h>

#include <stddef.h>

#define NT_SYSTEM_PROCESS_INFORMATION_CLASS 5
#define NT_STATUS_INFO_LENGTH_MISMATCH ((LONG)0xC0000004L)
#define NT_STATUS_BUFFER_TOO_SMALL ((LONG)0xC0000023L)

typedef LONG(NTAPI *NtQuerySystemInformationCall)(ULONG informationClass, void *buffer,
                                                  ULONG bufferBytes, ULONG *returnedBytes);
typedef ULONG(NTAPI *RtlNtStatusToDosErrorCall)(LONG status);

struct NtUnicodeString {
    USHORT Length;              /* bytes, without a terminator */
    USHORT MaximumLength;
    WCHAR *Buffer;
};

struct NtSystemProcessInformation {
    ULONG NextEntryOffset;      /* 0 for the last process */
    ULONG NumberOfThreads;
    LARGE_INTEGER WorkingSetPrivateSize;
    ULONG HardFaultCount;
    ULONG NumberOfThreadsHighWatermark;
    ULONGLONG CycleTime;
    LARGE_INTEGER CreateTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
    NtUnicodeString ImageName;  /* empty for the idle process */
    LONG BasePriority;
    HANDLE UniqueProcessId;
    HANDLE InheritedFromUniqueProcessId;
    ULONG HandleCount;
    ULONG SessionId;
    /* More counters and the thread records follow. */
};

#ifdef _WIN64
static_assert(offsetof(NtSystemProcessInformation, CreateTime) == 32, "layout");
static_assert(offsetof(NtSystemProcessInformation, ImageName) == 56, "layout");
static_assert(offsetof(NtSystemProcessInformation, UniqueProcessId) == 80, "layout");
static_assert(offsetof(NtSystemProcessInformation, SessionId) == 100, "layout");
#endif

#endif
