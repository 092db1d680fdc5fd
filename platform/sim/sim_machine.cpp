/*
 * The simulated machine's processes and threads as records, and what a test
 * uses to set them up and change them over virtual time.
 *
 * A thread of another application is not a real thread: it consumes CPU
 * time at its demand while its suspend count is 0, as a function of the
 * virtual clock. Each record keeps what it consumed up to its last update
 * and is brought up to date on every read and before every change (demand,
 * suspension, end), so a change applies from that instant on.
 */
#include "platform/sim/sim_machine.h"

#include <algorithm>
#include <set>

static std::vector<std::shared_ptr<SimMachineProcess>> liveProcesses;
static std::vector<std::shared_ptr<SimMachineThread>> liveThreads;
/* Every record ever added, for the test's questions about ended ones. */
static std::vector<std::shared_ptr<SimMachineProcess>> allProcesses;
static std::vector<std::shared_ptr<SimMachineThread>> allThreads;
static std::set<uint32_t> refusedProcesses;
static std::set<uint32_t> refusedThreads;
static bool openThreadResolvable;

static const uint32_t ownProcessId = 1000;
/* Far above the ids tests pick, and a multiple of 4 like Windows ids. */
static const uint32_t ownThreadIdBase = 0x40000;

struct AtCall {
    uint64_t atMs;
    void (*fn)(void *);
    void *argument;
};
/* Kept until the next reset: a helper ended before its time never runs,
 * and must not leak its call. */
static std::vector<std::unique_ptr<AtCall>> atCalls;

void SimMachineReset()
{
    liveProcesses.clear();
    liveThreads.clear();
    allProcesses.clear();
    allThreads.clear();
    refusedProcesses.clear();
    refusedThreads.clear();
    openThreadResolvable = true;
    atCalls.clear();

    auto own = std::make_shared<SimMachineProcess>();
    own->processId = ownProcessId;
    own->image = "LarkspireCPU.exe";
    own->user = "SYSTEM";
    own->domain = "NT AUTHORITY";
    own->own = true;
    own->sessionId = 0;
    liveProcesses.push_back(own);
    allProcesses.push_back(own);

    SimMachineLocalReset();
    SimMachineSecurityReset();
    SimMachineStartReset();
    SimMachineMeasurementReset();
    SimMachineProcessQueryReset();
    SimMachineSystemTimesReset();
}

/* ---- CPU time ------------------------------------------------------------------ */

void SimMachineAccrue(SimMachineThread &thread)
{
    uint64_t now100ns = SimNow100ns();
    if (!thread.ended && thread.suspendCount == 0 && now100ns > thread.updated100ns)
        thread.cpuNs += (now100ns - thread.updated100ns) * thread.demandPpm / 10000u;
    thread.updated100ns = now100ns;
}

uint64_t SimMachineThreadCpuNs(SimMachineThread &thread)
{
    SimMachineAccrue(thread);
    return thread.cpuNs;
}

uint64_t SimMachineProcessCpuNs(SimMachineProcess &process)
{
    uint64_t totalNs = 0;
    for (auto &thread : process.threads)
        totalNs += SimMachineThreadCpuNs(*thread);
    return totalNs;
}

uint64_t SimMachineAllThreadsCpuNs()
{
    uint64_t totalNs = 0;
    for (auto &thread : allThreads)
        totalNs += SimMachineThreadCpuNs(*thread);
    return totalNs;
}

/* ---- Lookups shared by the machine's files ------------------------------------- */

std::shared_ptr<SimMachineProcess> SimMachineOwnProcess() { return allProcesses.front(); }

std::shared_ptr<SimMachineProcess> SimMachineLiveProcess(uint32_t processId)
{
    for (auto &process : liveProcesses)
        if (process->processId == processId)
            return process;
    return nullptr;
}

std::shared_ptr<SimMachineThread> SimMachineLiveThread(uint32_t threadId)
{
    for (auto &thread : liveThreads)
        if (thread->threadId == threadId)
            return thread;
    return nullptr;
}

const std::vector<std::shared_ptr<SimMachineProcess>> &SimMachineLiveProcesses()
{
    return liveProcesses;
}

const std::vector<std::shared_ptr<SimMachineThread>> &SimMachineLiveThreads()
{
    return liveThreads;
}

bool SimMachineProcessRefused(uint32_t processId) { return refusedProcesses.count(processId) > 0; }
bool SimMachineThreadRefused(uint32_t threadId) { return refusedThreads.count(threadId) > 0; }
bool SimMachineOpenThreadResolvable() { return openThreadResolvable; }

uint32_t SimMachineOwnThreadId(size_t creationIndex)
{
    return ownThreadIdBase + 4 * (uint32_t)creationIndex;
}

/* The live record with that id, else the latest ended one: a test asks
 * about a thread or process after its end, too. */
static std::shared_ptr<SimMachineThread> LatestThread(uint32_t threadId)
{
    if (auto live = SimMachineLiveThread(threadId))
        return live;
    for (auto it = allThreads.rbegin(); it != allThreads.rend(); ++it)
        if ((*it)->threadId == threadId)
            return *it;
    SimPanic("no simulated thread has the id " + std::to_string(threadId));
}

static std::shared_ptr<SimMachineProcess> LatestProcess(uint32_t processId)
{
    if (auto live = SimMachineLiveProcess(processId))
        return live;
    for (auto it = allProcesses.rbegin(); it != allProcesses.rend(); ++it)
        if ((*it)->processId == processId)
            return *it;
    SimPanic("no simulated process has the id " + std::to_string(processId));
}

bool SimMachineValidPriority(int priority)
{
    return (priority >= -2 && priority <= 2) || priority == -15 || priority == 15;
}

static void EndThreadRecord(SimMachineThread &thread)
{
    SimMachineAccrue(thread);
    thread.ended = true;
    thread.endedMs = SimNowMs();
    liveThreads.erase(std::find_if(liveThreads.begin(), liveThreads.end(),
                                   [&](auto &live) { return live.get() == &thread; }));
}

/* ---- The test's side ------------------------------------------------------------ */

uint32_t SimOwnProcessId() { return ownProcessId; }

void SimAddProcess(uint32_t processId, const std::string &image, const std::string &user,
                   const std::string &domain)
{
    if (SimMachineLiveProcess(processId))
        SimPanic("SimAddProcess: process " + std::to_string(processId) + " is still running");
    auto process = std::make_shared<SimMachineProcess>();
    process->processId = processId;
    process->image = image;
    process->user = user;
    process->domain = domain;
    process->createdMs = SimNowMs();
    liveProcesses.push_back(process);
    allProcesses.push_back(process);
}

void SimEndProcess(uint32_t processId)
{
    auto process = SimMachineLiveProcess(processId);
    if (!process || process->own)
        SimPanic("SimEndProcess: no running process " + std::to_string(processId));
    for (auto &thread : process->threads)
        if (!thread->ended)
            EndThreadRecord(*thread);
    process->ended = true;
    process->endedMs = SimNowMs();
    liveProcesses.erase(std::find(liveProcesses.begin(), liveProcesses.end(), process));
}

void SimAddThread(uint32_t processId, uint32_t threadId, uint32_t demandPermille, int priority)
{
    auto process = SimMachineLiveProcess(processId);
    if (!process || process->own)
        SimPanic("SimAddThread: no running process " + std::to_string(processId) +
                 " of another application");
    if (SimMachineLiveThread(threadId))
        SimPanic("SimAddThread: thread " + std::to_string(threadId) + " is still running");
    if (!SimMachineValidPriority(priority))
        SimPanic("SimAddThread: no thread can have priority " + std::to_string(priority));
    auto thread = std::make_shared<SimMachineThread>();
    thread->threadId = threadId;
    thread->processId = processId;
    thread->priority = priority;
    /* One thread runs on one processor at most. */
    thread->demandPpm = std::min<uint32_t>(demandPermille, 1000) * 1000;
    thread->createdMs = SimNowMs();
    thread->updated100ns = SimNow100ns();
    process->threads.push_back(thread);
    liveThreads.push_back(thread);
    allThreads.push_back(thread);
}

void SimSetThreadDemand(uint32_t threadId, uint32_t demandPermille)
{
    auto thread = LatestThread(threadId);
    SimSetThreadDemandPpm(threadId, std::min<uint32_t>(demandPermille, 1000) * 1000);
}

void SimSetThreadDemandPpm(uint32_t threadId, uint32_t demandPpm)
{
    auto thread = LatestThread(threadId);
    SimMachineAccrue(*thread);
    thread->demandPpm = std::min<uint32_t>(demandPpm, 1000000);
}

void SimEndThread(uint32_t threadId)
{
    auto thread = SimMachineLiveThread(threadId);
    if (!thread)
        SimPanic("SimEndThread: no running thread " + std::to_string(threadId));
    EndThreadRecord(*thread);
}

uint32_t SimThreadSuspendCount(uint32_t threadId) { return LatestThread(threadId)->suspendCount; }

uint64_t SimThreadCpuMs(uint32_t threadId)
{
    return SimMachineThreadCpuNs(*LatestThread(threadId)) / 1000000;
}

uint64_t SimThreadCpuNs(uint32_t threadId) { return SimMachineThreadCpuNs(*LatestThread(threadId)); }

uint64_t SimThreadLongestSuspension100ns(uint32_t threadId)
{
    SimMachineThread &thread = *LatestThread(threadId);
    uint64_t longest = thread.longestSuspension100ns;
    if (thread.suspendCount > 0)
        longest = std::max(longest, SimNow100ns() - thread.suspendedAt100ns);
    return longest;
}

uint64_t SimProcessCpuMs(uint32_t processId)
{
    return SimMachineProcessCpuNs(*LatestProcess(processId)) / 1000000;
}

static void RunAtCall(void *argument)
{
    AtCall *call = (AtCall *)argument;
    /* SimBlock takes 32-bit time-outs, and OS_INFINITE means never. */
    while (SimNowMs() < call->atMs) {
        uint64_t leftMs = call->atMs - SimNowMs();
        SimBlock(nullptr, 0, (uint32_t)std::min<uint64_t>(leftMs, 0x7FFFFFFF), "SimAt");
    }
    call->fn(call->argument);
}

void SimAt(uint64_t atMs, void (*fn)(void *), void *argument)
{
    atCalls.push_back(std::unique_ptr<AtCall>(new AtCall{atMs, fn, argument}));
    std::string name = "at-" + std::to_string(atMs);
    SimSpawn(name.c_str(), RunAtCall, atCalls.back().get());
}

void SimRefuseOpenProcess(uint32_t processId, bool refuse)
{
    if (refuse)
        refusedProcesses.insert(processId);
    else
        refusedProcesses.erase(processId);
}

void SimRefuseOpenThread(uint32_t threadId, bool refuse)
{
    if (refuse)
        refusedThreads.insert(threadId);
    else
        refusedThreads.erase(threadId);
}

void SimSetOpenThreadResolvable(bool resolvable) { openThreadResolvable = resolvable; }

int SimOwnThreadPriority(const char *threadName)
{
    if (SimThread *thread = SimFindThread(threadName))
        return SimThreadPriority(thread);
    /* An ended thread keeps the priority it had. */
    std::vector<SimThreadInfo> threads = SimThreads();
    for (auto it = threads.rbegin(); it != threads.rend(); ++it)
        if (it->name == threadName)
            return it->priority;
    SimPanic(std::string("SimOwnThreadPriority: no simulated thread named ") + threadName);
}
