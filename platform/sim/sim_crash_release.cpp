/*
 * What crash-safe release needs of the simulated machine: the service's
 * process dying at any call, copies of our own executable running as
 * programs of their own, waits on processes, and files mapped into memory
 * that outlive every process.
 */
#include "platform/sim/sim_machine.h"

#include <cstring>
#include <map>

/* One run of the service's program: the waitable its end signals. */
static std::shared_ptr<SimWaitable> serviceRun;
static bool serviceKilled;

/* A started copy of our executable. */
struct OwnRun {
    SimOwnExecutableStart start;
    std::vector<std::string> words;
    std::shared_ptr<SimWaitable> end;
    SimThread *thread = nullptr;
};
static std::vector<std::shared_ptr<OwnRun>> ownRuns;
static int (*ownEntry)(int, char **);
static uint32_t nextOwnProcessId;

/* Shared files by path; a block never moves, so views stay valid. */
struct SharedFile {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size;
};
static std::map<std::string, SharedFile> sharedFiles;

void SimCrashReleaseReset()
{
    serviceRun = std::make_shared<SimWaitable>();
    serviceRun->signalled = true;
    serviceKilled = false;
    ownRuns.clear();
    ownEntry = nullptr;
    nextOwnProcessId = 0x9000;
    sharedFiles.clear();
}

void SimCrashReleaseProgramStarts()
{
    serviceRun = std::make_shared<SimWaitable>();
    serviceKilled = false;
}

void SimCrashReleaseProgramEnds()
{
    /* The atom table and the environment were the killed process's own;
     * a normal end leaves them to the test, which may look at them. */
    if (serviceKilled)
        SimMachineLocalReset();
    SimSignal(serviceRun.get());
}

void SimKillService()
{
    if (serviceRun->signalled)
        return;
    serviceKilled = true;
    SimKillServiceThreads();
}

bool SimServiceWasKilled() { return serviceKilled; }

/* ---- Our own executable ---------------------------------------------------- */

void SimSetOwnExecutableEntry(int (*entry)(int, char **)) { ownEntry = entry; }

std::vector<SimOwnExecutableStart> SimOwnExecutableStarts()
{
    std::vector<SimOwnExecutableStart> starts;
    for (auto &run : ownRuns) {
        run->start.ended = run->end->signalled;
        starts.push_back(run->start);
    }
    return starts;
}

static void RunOwnExecutable(void *argument)
{
    OwnRun *run = (OwnRun *)argument;
    std::vector<char *> argv;
    for (std::string &word : run->words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    try {
        ownEntry((int)run->words.size(), argv.data());
    } catch (SimProcessExit &) {
    } catch (SimThreadEnd &) {
    }
    SimSignal(run->end.get());
}

void SimKillOwnExecutables()
{
    for (auto &run : ownRuns) {
        if (run->end->signalled)
            continue;
        /* Its thread never runs again; the waiters see the end now. */
        if (run->thread)
            SimEndThreadNow(run->thread);
        SimSignal(run->end.get());
    }
}

static std::vector<std::string> SplitWords(const std::string &text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

int OsStartOwnExecutable(const char *arguments, OsHandle *process, uint32_t *processId)
{
    if (SimEnter(SIM_OP_START_OWN_EXECUTABLE))
        return 0;
    auto run = std::make_shared<OwnRun>();
    run->start.arguments = arguments;
    run->start.processId = nextOwnProcessId;
    run->start.timeMs = SimNowMs();
    run->start.ended = false;
    nextOwnProcessId += 4;
    run->words.push_back(SimModuleFileNameValue());
    for (const std::string &word : SplitWords(arguments))
        run->words.push_back(word);
    run->end = std::make_shared<SimWaitable>();
    ownRuns.push_back(run);
    if (ownEntry) {
        run->thread = SimCreateThread(("own-exe-" + std::to_string(ownRuns.size())).c_str(),
                                      RunOwnExecutable, run.get(), false, false);
        SimSetThreadRole(run->thread, SIM_ROLE_WARDEN, 0);
    }
    *process = SimHandleNew(SIM_HANDLE_STARTED_PROCESS, run->end);
    *processId = run->start.processId;
    return 1;
}

/* ---- Processes to wait on -------------------------------------------------- */

uint32_t OsGetCurrentProcessId(void) { return SimOwnProcessId(); }

OsHandle OsOpenProcessToWait(uint32_t processId)
{
    SimCallTarget called;
    called.processId = processId;
    if (SimEnterOn(SIM_OP_OPEN_PROCESS_TO_WAIT, called))
        return nullptr;
    std::shared_ptr<SimWaitable> end;
    if (processId == SimOwnProcessId() && !serviceRun->signalled)
        end = serviceRun;
    for (auto &run : ownRuns)
        if (run->start.processId == processId && !run->end->signalled)
            end = run->end;
    if (!end && SimMachineLiveProcess(processId) && processId != SimOwnProcessId())
        end = std::make_shared<SimWaitable>();  /* its end is not modelled */
    if (!end) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return SimHandleNew(SIM_HANDLE_STARTED_PROCESS, end);
}

int OsProcessHasEnded(OsHandle process)
{
    if (SimEnter(SIM_OP_PROCESS_HAS_ENDED))
        return -1;
    std::shared_ptr<void> end = SimHandleObject(process, SIM_HANDLE_STARTED_PROCESS);
    if (!end) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return -1;
    }
    return ((SimWaitable *)end.get())->signalled ? 1 : 0;
}

/* ---- Shared files ---------------------------------------------------------- */

void *OsMapSharedFile(const char *path, uint32_t bytes, OsHandle *mapping)
{
    if (SimEnter(SIM_OP_MAP_SHARED_FILE))
        return nullptr;
    if (bytes == 0) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SharedFile &file = sharedFiles[path];
    if (!file.bytes) {
        file.bytes.reset(new uint8_t[bytes]());
        file.size = bytes;
    }
    /* A view never moves, so a file cannot grow once mapped. */
    if (bytes > file.size) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    *mapping = SimHandleNew(SIM_HANDLE_MAPPING, std::make_shared<uint32_t>(bytes));
    return file.bytes.get();
}

int OsUnmapSharedFile(void *view, OsHandle mapping)
{
    if (SimEnter(SIM_OP_UNMAP_SHARED_FILE))
        return 0;
    if (!SimHandleClose(mapping, SIM_HANDLE_MAPPING)) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

std::string SimSharedFileBytes(const std::string &path)
{
    auto found = sharedFiles.find(path);
    if (found == sharedFiles.end())
        return "";
    return std::string((const char *)found->second.bytes.get(), found->second.size);
}
