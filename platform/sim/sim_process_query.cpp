/*
 * The system's process list in one query, from the simulated machine's
 * process table: the same processes, in the same order, with the same
 * times and thread counts as the snapshot and GetProcessTimes give, and
 * each process's session. The list is written into the caller's buffer in
 * a layout of the simulation's own, names in UTF-16, and read back by
 * OsNextSystemProcess, which converts each name as the ANSI snapshot does.
 */
#include "platform/sim/sim_process_list.h"

#include <cstring>

/* One process of the list; its name's UTF-16 units follow, and the next
 * entry starts at the next multiple of 8. */
struct ListEntry {
    uint32_t nextOffset;        /* 0 for the last */
    uint32_t processId;
    uint32_t parentProcessId;
    uint32_t threadCount;
    uint32_t sessionId;
    uint32_t nameUnits;
    uint64_t kernel100ns;
    uint64_t user100ns;
    uint64_t creation100ns;
};

static const uint32_t endOfList = 0xFFFFFFFFu;

static uint32_t neededBytesSetting;
static uint32_t growthBytesSetting;
static bool queryAvailable;

void SimMachineProcessQueryReset()
{
    neededBytesSetting = 0;
    growthBytesSetting = 0;
    queryAvailable = true;
}

void SimSetProcessSession(uint32_t processId, uint32_t sessionId)
{
    auto process = SimMachineLiveProcess(processId);
    if (!process)
        SimPanic("SimSetProcessSession: no running process " + std::to_string(processId));
    process->sessionId = sessionId;
}

void SimSetProcessQueryNeededBytes(uint32_t neededBytes, uint32_t growthBytes)
{
    neededBytesSetting = neededBytes;
    growthBytesSetting = growthBytes;
}

void SimSetProcessQueryAvailable(bool available) { queryAvailable = available; }

static size_t Aligned(size_t bytes) { return (bytes + 7) & ~(size_t)7; }

static std::vector<unsigned char> EncodeList()
{
    std::vector<unsigned char> list;
    std::vector<uint32_t> ownIds;
    size_t ownThreadCount = SimMachineOwnThreads(&ownIds).size();
    size_t previous = SIZE_MAX;
    for (auto &process : SimMachineLiveProcesses()) {
        ListEntry entry;
        memset(&entry, 0, sizeof entry);
        entry.processId = process->processId;
        uint32_t live = 0;
        for (auto &thread : process->threads)
            live += thread->ended ? 0 : 1;
        entry.threadCount = process->own ? (uint32_t)ownThreadCount : live;
        entry.sessionId = process->sessionId;
        SimMachineReportedProcessTimes(*process, &entry.kernel100ns, &entry.user100ns);
        entry.creation100ns = process->createdMs * 10000;
        std::u16string name = SimWideImageName(process->image);
        entry.nameUnits = (uint32_t)name.size();

        size_t offset = list.size();
        if (previous != SIZE_MAX)
            ((ListEntry *)&list[previous])->nextOffset = (uint32_t)(offset - previous);
        list.resize(Aligned(offset + sizeof entry + name.size() * sizeof(char16_t)));
        memcpy(&list[offset], &entry, sizeof entry);
        memcpy(&list[offset + sizeof entry], name.data(), name.size() * sizeof(char16_t));
        previous = offset;
    }
    return list;
}

int OsQuerySystemProcesses(void *buffer, uint32_t bufferBytes, uint32_t *neededBytes)
{
    if (SimEnter(SIM_OP_QUERY_SYSTEM_PROCESSES))
        return 0;
    if (!queryAvailable) {
        OsSetLastError(OS_ERROR_PROC_NOT_FOUND);
        return 0;
    }
    std::vector<unsigned char> list = EncodeList();
    uint64_t needed = neededBytesSetting > list.size() ? neededBytesSetting : list.size();
    neededBytesSetting += growthBytesSetting;
    if (bufferBytes < needed) {
        *neededBytes = (uint32_t)needed;
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, list.data(), list.size());
    *neededBytes = (uint32_t)needed;
    return 1;
}

int OsNextSystemProcess(const void *buffer, uint32_t bufferBytes, uint32_t *cursor,
                        OsSystemProcess *process)
{
    if (SimEnter(SIM_OP_NEXT_SYSTEM_PROCESS))
        return 0;
    uint32_t offset = *cursor;
    if (offset == endOfList) {
        OsSetLastError(OS_ERROR_NO_MORE_ITEMS);
        return 0;
    }
    if (offset > bufferBytes || bufferBytes - offset < sizeof(ListEntry)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char *base = (const unsigned char *)buffer;
    ListEntry entry;
    memcpy(&entry, base + offset, sizeof entry);
    size_t nameBytes = (size_t)entry.nameUnits * sizeof(char16_t);
    if (bufferBytes - offset - sizeof entry < nameBytes ||
        (entry.nextOffset != 0 && entry.nextOffset >= bufferBytes - offset)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name(entry.nameUnits, u'\0');
    memcpy(&name[0], base + offset + sizeof entry, nameBytes);
    /* As the snapshot's entry holds it: at most 259 characters. */
    if (name.size() > 259)
        name.resize(259);

    OsSystemProcess read;
    memset(&read, 0, sizeof read);
    read.processId = entry.processId;
    read.parentProcessId = entry.parentProcessId;
    read.threadCount = entry.threadCount;
    read.sessionId = entry.sessionId;
    read.kernel100ns = entry.kernel100ns;
    read.user100ns = entry.user100ns;
    read.creation100ns = entry.creation100ns;
    std::string ansi = SimAnsiFromWide(name);
    strncpy(read.imageName, ansi.c_str(), sizeof read.imageName - 1);

    *process = read;
    *cursor = entry.nextOffset ? offset + entry.nextOffset : endOfList;
    return 1;
}
