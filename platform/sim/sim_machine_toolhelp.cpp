/*
 * Tool Help snapshots of the simulated machine: a copy of the process and
 * thread lists at the moment of the call, walked later by First/Next.
 *
 * Order: live processes in the order they were created, the service's own
 * process first; threads likewise, the service's own threads (its real
 * simulated threads) first, then every other live thread record.
 */
#include "platform/sim/sim_machine.h"

#include <cstring>

struct Snapshot {
    std::vector<OsProcessEntry> processes;
    std::vector<OsThreadEntry32> threads;
    size_t nextProcess = 0;
    size_t nextThread = 0;
};

/* Windows's base priority for a relative priority in the normal class. */
static int32_t BasePriority(int relative)
{
    if (relative == 15)
        return 15;
    if (relative == -15)
        return 1;
    return 8 + relative;
}

/* The service's own threads: the main thread and those it started, not
 * the helpers a test runs beside it. */
std::vector<SimThreadInfo> SimMachineOwnThreads(std::vector<uint32_t> *ids)
{
    std::vector<SimThreadInfo> all = SimThreads(), own;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].ended || !(i == 0 || all[i].ownedByService))
            continue;
        own.push_back(all[i]);
        ids->push_back(SimMachineOwnThreadId(i));
    }
    return own;
}

static void SnapProcesses(Snapshot &snapshot, size_t ownThreadCount)
{
    for (auto &process : SimMachineLiveProcesses()) {
        OsProcessEntry entry;
        memset(&entry, 0, sizeof entry);
        entry.th32ProcessID = process->processId;
        uint32_t live = 0;
        for (auto &thread : process->threads)
            live += thread->ended ? 0 : 1;
        entry.cntThreads = process->own ? (uint32_t)ownThreadCount : live;
        strncpy(entry.szExeFile, SimAnsiImageName(process->image).c_str(),
                sizeof entry.szExeFile - 1);
        snapshot.processes.push_back(entry);
    }
}

static void SnapThreads(Snapshot &snapshot, const std::vector<SimThreadInfo> &own,
                        const std::vector<uint32_t> &ownIds)
{
    for (size_t i = 0; i < own.size(); i++)
        snapshot.threads.push_back({ownIds[i], SimOwnProcessId(), BasePriority(own[i].priority)});
    for (auto &thread : SimMachineLiveThreads())
        snapshot.threads.push_back(
            {thread->threadId, thread->processId, BasePriority(thread->priority)});
}

OsHandle OsCreateToolhelp32Snapshot(uint32_t flags, uint32_t processId)
{
    if (SimEnter(SIM_OP_CREATE_SNAPSHOT))
        return OS_INVALID_HANDLE;
    auto snapshot = std::make_shared<Snapshot>();
    std::vector<uint32_t> ownIds;
    std::vector<SimThreadInfo> own = SimMachineOwnThreads(&ownIds);
    if (flags & OS_TH32CS_SNAPPROCESS)
        SnapProcesses(*snapshot, own.size());
    /* A thread snapshot holds every thread of the system, whatever the id. */
    if (flags & OS_TH32CS_SNAPTHREAD)
        SnapThreads(*snapshot, own, ownIds);
    return SimHandleNew(SIM_HANDLE_SNAPSHOT, snapshot);
}

static Snapshot *SnapshotOf(OsHandle handle)
{
    Snapshot *snapshot = (Snapshot *)SimHandleObject(handle, SIM_HANDLE_SNAPSHOT).get();
    if (!snapshot)
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return snapshot;
}

template <typename Entry>
static int Deliver(const std::vector<Entry> &entries, size_t *next, Entry *entry)
{
    if (*next >= entries.size()) {
        OsSetLastError(SIM_ERROR_NO_MORE_FILES);
        return 0;
    }
    *entry = entries[(*next)++];
    return 1;
}

int OsProcess32First(OsHandle snapshot, OsProcessEntry *entry)
{
    if (SimEnter(SIM_OP_PROCESS_FIRST))
        return 0;
    Snapshot *taken = SnapshotOf(snapshot);
    if (!taken)
        return 0;
    taken->nextProcess = 0;
    return Deliver(taken->processes, &taken->nextProcess, entry);
}

int OsProcess32Next(OsHandle snapshot, OsProcessEntry *entry)
{
    if (SimEnter(SIM_OP_PROCESS_NEXT))
        return 0;
    Snapshot *taken = SnapshotOf(snapshot);
    return taken ? Deliver(taken->processes, &taken->nextProcess, entry) : 0;
}

int OsThread32First(OsHandle snapshot, OsThreadEntry32 *entry)
{
    if (SimEnter(SIM_OP_THREAD_FIRST))
        return 0;
    Snapshot *taken = SnapshotOf(snapshot);
    if (!taken)
        return 0;
    taken->nextThread = 0;
    return Deliver(taken->threads, &taken->nextThread, entry);
}

int OsThread32Next(OsHandle snapshot, OsThreadEntry32 *entry)
{
    if (SimEnter(SIM_OP_THREAD_NEXT))
        return 0;
    Snapshot *taken = SnapshotOf(snapshot);
    return taken ? Deliver(taken->threads, &taken->nextThread, entry) : 0;
}
