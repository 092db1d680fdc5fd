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
// Stays set after the run has ended, so a test can still ask; it is cleared by the next program
// start or by a reset.
static bool serviceKilled;

/* A started copy of our executable. */
struct OwnRun {
    SimOwnExecutableStart start;
    std::vector<std::string> words;
    std::shared_ptr<SimWaitable> end;
    SimThread *thread = nullptr;
    OsHandle starter = nullptr;     /* handed over; null for a start by hand */
    OsHandle leaveEvent = nullptr;
    OsHandle ledgerFile = nullptr;
    void *leaveObject = nullptr;  /* the event behind leaveEvent */
    bool handedOverTaken = false;
};
/* The copy whose program the calling (real) thread runs; null in the service. */
static thread_local OwnRun *currentRun;
/* The process ids behind handles to processes. */
static std::map<OsHandle, uint32_t> handleProcessIds;
// Holds the reference that keeps an OwnRun alive while its thread works on a raw pointer to it, so
// an entry must stay until that thread has ended.
static std::vector<std::shared_ptr<OwnRun>> ownRuns;
static int (*ownEntry)(int, char **);
static uint32_t nextOwnProcessId;

/* Shared files by path; a block never moves, so views stay valid. A file
 * is an object of its own: handles and mappings keep it after its path is
 * renamed, deleted or given to another file, and its id is its own. */
struct SharedFile {
    uint64_t id = 0;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    uint32_t kind = OS_FILE_PLAIN;
    uint32_t linkCount = 1;
    bool ownedByAdministrators = true;
    bool locked = false;
    bool privateDacl = false;
};
static std::map<std::string, std::shared_ptr<SharedFile>> sharedFiles;
static uint64_t nextFileId;

static std::shared_ptr<SharedFile> NewFile()
{
    auto file = std::make_shared<SharedFile>();
    file->id = ++nextFileId;
    return file;
}

void SimCrashReleaseReset()
{
    serviceRun = std::make_shared<SimWaitable>();
    serviceRun->signalled = true;
    serviceKilled = false;
    ownRuns.clear();
    ownEntry = nullptr;
    nextOwnProcessId = 0x9000;
    sharedFiles.clear();
    nextFileId = 0x10000;
    handleProcessIds.clear();
}

void SimCrashReleaseProgramStarts()
{
    // Each run gets a new waitable instead of clearing the old one. A copy that still holds a
    // handle to the previous run goes on seeing that run as ended, although the new run has the
    // same process id.
    serviceRun = std::make_shared<SimWaitable>();
    serviceKilled = false;
}

void SimCrashReleaseProgramEnds()
{
    /* The atom table and the environment were the killed process's own;
     * a normal end leaves them to the test, which may look at them. */
    if (serviceKilled)
        SimMachineLocalReset();
    // Reached by normal ends and kills alike, and only after the killed process's own state is
    // gone, so whoever waits for the end finds the cleanup done.
    SimSignal(serviceRun.get());
}

void SimKillService()
{
    // Without a live run there is nothing to kill, and the flag keeps telling how the last run
    // ended.
    if (serviceRun->signalled)
        return;
    serviceKilled = true;
    // The run's waitable is not signalled here; SimCrashReleaseProgramEnds does that once the run
    // is wound up.
    SimKillServiceThreads();
}

bool SimServiceWasKilled() { return serviceKilled; }

/* ---- Our own executable ---------------------------------------------------- */

void SimSetOwnExecutableEntry(int (*entry)(int, char **)) { ownEntry = entry; }

std::vector<SimOwnExecutableStart> SimOwnExecutableStarts()
{
    std::vector<SimOwnExecutableStart> starts;
    for (auto &run : ownRuns) {
        // The end is recorded only in the waitable, so the flag in the record is brought up to
        // date just before it is copied out.
        run->start.ended = run->end->signalled;
        starts.push_back(run->start);
    }
    return starts;
}

static void RunOwnExecutable(void *argument)
{
    OwnRun *run = (OwnRun *)argument;
    // From here on, calls made on this thread answer as the copy and not as the service: its
    // process id, the handles it was handed, and the starter of any further copy.
    currentRun = run;
    std::vector<char *> argv;
    // The pointers lead into run->words, which must not change while the entry runs. The closing
    // null follows the C convention for argv and is not counted in argc.
    for (std::string &word : run->words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    try {
        ownEntry((int)run->words.size(), argv.data());
    } catch (SimProcessExit &) {
    } catch (SimThreadEnd &) {
    }
    currentRun = nullptr;
    // The time is written before the signal, so a waiter that wakes up finds it filled in.
    run->start.endedMs = SimNowMs();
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
        // The killed thread never reaches the end of RunOwnExecutable, so the end time and the
        // signal have to be set here.
        run->start.endedMs = SimNowMs();
        SimSignal(run->end.get());
    }
}

// Splits at spaces only; quotes have no special meaning. Runs of spaces give no empty words: in
// "run  7" the first word ends at 3, the search from 4 finds a space at once and adds nothing, and
// the search from 5 yields "7".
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

// Prepares the record without listing or starting it. Process ids go up in steps of 4, so the
// first copies after a reset get 0x9000, 0x9004 and 0x9008.
static std::shared_ptr<OwnRun> NewOwnRun(const char *arguments)
{
    auto run = std::make_shared<OwnRun>();
    run->start.arguments = arguments;
    run->start.processId = nextOwnProcessId;
    run->start.timeMs = SimNowMs();
    run->start.ended = false;
    run->start.endedMs = 0;
    nextOwnProcessId += 4;
    run->words.push_back(SimModuleFileNameValue());
    for (const std::string &word : SplitWords(arguments))
        run->words.push_back(word);
    run->end = std::make_shared<SimWaitable>();
    return run;
}

static void RunIfEntry(const std::shared_ptr<OwnRun> &run)
{
    // Listed before the thread is created, so that the raw pointer given to the thread has an
    // owner; this also makes the thread names count from own-exe-1.
    ownRuns.push_back(run);
    if (ownEntry) {
        run->thread = SimCreateThread(("own-exe-" + std::to_string(ownRuns.size())).c_str(),
                                      RunOwnExecutable, run.get(), false, false);
        SimSetThreadRole(run->thread, SIM_ROLE_WARDEN, 0);
    }
}

static OsHandle NewProcessHandle(std::shared_ptr<SimWaitable> end, uint32_t processId)
{
    OsHandle handle = SimHandleNew(SIM_HANDLE_STARTED_PROCESS, end);
    handleProcessIds[handle] = processId;
    return handle;
}

int OsStartOwnExecutable(const char *arguments, OsHandle leaveEvent, OsHandle ledgerFile,
                         OsHandle *process, uint32_t *processId)
{
    if (SimEnter(SIM_OP_START_OWN_EXECUTABLE))
        return 0;
    std::shared_ptr<void> event = SimHandleObject(leaveEvent, SIM_HANDLE_EVENT);
    std::shared_ptr<void> file = SimHandleObject(ledgerFile, SIM_HANDLE_FILE);
    if (!event || !file) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    std::shared_ptr<OwnRun> run = NewOwnRun(arguments);
    /* The handles the copy inherits: its starter, and the event duplicated. */
    uint32_t starterId = currentRun ? currentRun->start.processId : SimOwnProcessId();
    run->starter = NewProcessHandle(currentRun ? currentRun->end : serviceRun, starterId);
    run->leaveEvent = SimHandleNew(SIM_HANDLE_EVENT, event);
    run->ledgerFile = SimHandleNew(SIM_HANDLE_FILE, file);
    run->leaveObject = event.get();
    RunIfEntry(run);
    *process = NewProcessHandle(run->end, run->start.processId);
    *processId = run->start.processId;
    return 1;
}

void SimCrashReleaseEventSet(void *event)
{
    /* A copy that runs nothing stands for a warden that does as it is told. */
    for (auto &run : ownRuns)
        if (!run->thread && run->leaveObject == event && !run->end->signalled) {
            SimHandleClose(run->starter, SIM_HANDLE_STARTED_PROCESS);
            SimHandleClose(run->leaveEvent, SIM_HANDLE_EVENT);
            SimHandleClose(run->ledgerFile, SIM_HANDLE_FILE);
            run->start.endedMs = SimNowMs();
            SimSignal(run->end.get());
        }
}

void SimStartOwnExecutableByHand(const std::string &arguments)
{
    RunIfEntry(NewOwnRun(arguments.c_str()));
}

int OsTakeHandedOver(OsHandle *starter, OsHandle *leaveEvent, OsHandle *ledgerFile)
{
    if (SimEnter(SIM_OP_TAKE_HANDED_OVER))
        return 0;
    if (!currentRun || !currentRun->starter || currentRun->handedOverTaken) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    currentRun->handedOverTaken = true;
    *starter = currentRun->starter;
    *leaveEvent = currentRun->leaveEvent;
    *ledgerFile = currentRun->ledgerFile;
    return 1;
}

uint32_t OsGetProcessIdOfHandle(OsHandle process)
{
    if (SimEnter(SIM_OP_GET_PROCESS_ID_OF_HANDLE))
        return 0;
    auto found = handleProcessIds.find(process);
    // Closing a handle does not remove its entry from the map, so the handle table must confirm
    // that the handle is still open before the stored id counts.
    if (!SimHandleObject(process, SIM_HANDLE_STARTED_PROCESS) || found == handleProcessIds.end()) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    return found->second;
}

/* ---- Processes to wait on -------------------------------------------------- */

uint32_t OsGetCurrentProcessId(void)
{
    // Does not go through SimEnter, so no fault, delay or kill can be armed on it.
    return currentRun ? currentRun->start.processId : SimOwnProcessId();
}

OsHandle OsOpenProcessToWait(uint32_t processId)
{
    SimCallTarget called;
    // Names the target, so that faults scoped with SimOnProcess can match this call.
    called.processId = processId;
    if (SimEnterOn(SIM_OP_OPEN_PROCESS_TO_WAIT, called))
        return nullptr;
    std::shared_ptr<SimWaitable> end;
    if (processId == SimOwnProcessId() && !serviceRun->signalled)
        end = serviceRun;
    for (auto &run : ownRuns)
        if (run->start.processId == processId && !run->end->signalled)
            end = run->end;
    // The service's own id is excluded because its process record may count as live between runs,
    // while a finished run must not be opened. For another application's process the waitable is
    // never signalled, so OsProcessHasEnded keeps answering 0.
    if (!end && SimMachineLiveProcess(processId) && processId != SimOwnProcessId())
        end = std::make_shared<SimWaitable>();  /* its end is not modelled */
    if (!end) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewProcessHandle(end, processId);
}

// Three results: 1 ended, 0 still running, -1 when the call failed. A caller that tests only for
// non-zero would take a failure for an end.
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

static void FillFacts(const SharedFile &file, bool created, OsFileFacts *facts)
{
    facts->kind = file.kind;
    facts->linkCount = file.linkCount;
    // The size at the moment of opening: a file just created reports 0 bytes, and mapping it later
    // does not update these facts.
    facts->bytes = file.size;
    facts->ownedByAdministrators = file.ownedByAdministrators;
    facts->created = created;
}

static std::shared_ptr<SharedFile> FileAt(const std::string &path)
{
    auto found = sharedFiles.find(path);
    return found == sharedFiles.end() ? nullptr : found->second;
}

OsHandle OsOpenPrivateFile(const char *path, int mayCreate, OsFileFacts *facts)
{
    if (SimEnter(SIM_OP_OPEN_PRIVATE_FILE))
        return nullptr;
    std::shared_ptr<SharedFile> file = FileAt(path);
    bool created = false;
    if (!file) {
        if (!mayCreate) {
            OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        file = NewFile();
        file->privateDacl = true;
        sharedFiles[path] = file;
        created = true;
    }
    if (file->locked) {
        OsSetLastError(OS_ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    FillFacts(*file, created, facts);
    return SimHandleNew(SIM_HANDLE_FILE, file);
}

void *OsMapOpenFile(OsHandle file, uint32_t bytes, OsHandle *mapping)
{
    if (SimEnter(SIM_OP_MAP_SHARED_FILE))
        return nullptr;
    std::shared_ptr<void> object = SimHandleObject(file, SIM_HANDLE_FILE);
    if (!object || bytes == 0) {
        OsSetLastError(object ? OS_ERROR_INVALID_PARAMETER : OS_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    SharedFile &shared = *(SharedFile *)object.get();
    if (shared.kind != OS_FILE_PLAIN) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    /* Only a file never mapped grows: a view never moves. */
    if (bytes > shared.size) {
        std::unique_ptr<uint8_t[]> grown(new uint8_t[bytes]());
        if (shared.bytes)
            memcpy(grown.get(), shared.bytes.get(), shared.size);
        shared.bytes = std::move(grown);
        shared.size = bytes;
    }
    /* The mapping keeps the file, as a section keeps a deleted file's data. */
    *mapping = SimHandleNew(SIM_HANDLE_MAPPING, object);
    return shared.bytes.get();
}

// Only the mapping handle is given up. The view is the file's own block, which stays with the
// file, so what was written remains for the next process.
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

int OsGetFileId(OsHandle file, OsFileId *id)
{
    if (SimEnter(SIM_OP_GET_FILE_ID))
        return 0;
    std::shared_ptr<void> object = SimHandleObject(file, SIM_HANDLE_FILE);
    if (!object) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    id->volume = 0x5151;
    id->index = ((SharedFile *)object.get())->id;
    return 1;
}

int OsGetFileIdAtPath(const char *path, OsFileId *id)
{
    if (SimEnter(SIM_OP_GET_FILE_ID_AT_PATH))
        return 0;
    std::shared_ptr<SharedFile> file = FileAt(path);
    if (!file) {
        OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    id->volume = 0x5151;
    id->index = file->id;
    return 1;
}

int OsMoveFile(const char *from, const char *to)
{
    if (SimEnter(SIM_OP_MOVE_FILE))
        return 0;
    std::shared_ptr<SharedFile> file = FileAt(from);
    if (!file) {
        OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (file->locked) {
        OsSetLastError(OS_ERROR_SHARING_VIOLATION);
        return 0;
    }
    if (sharedFiles.count(to)) {
        OsSetLastError(OS_ERROR_ALREADY_EXISTS);
        return 0;
    }
    sharedFiles.erase(from);
    sharedFiles[to] = file;
    return 1;
}

void SimRenameFileOutside(const std::string &from, const std::string &to)
{
    std::shared_ptr<SharedFile> file = FileAt(from);
    if (!file)
        return;
    sharedFiles.erase(from);
    sharedFiles[to] = file;
}

void SimDeleteFileOutside(const std::string &path) { sharedFiles.erase(path); }

int OsWriteWholeFile(OsHandle file, const void *bytes, uint32_t count)
{
    if (SimEnter(SIM_OP_WRITE_FILE))
        return 0;
    std::shared_ptr<void> object = SimHandleObject(file, SIM_HANDLE_FILE);
    SharedFile *shared = (SharedFile *)object.get();
    if (!shared || shared->kind != OS_FILE_PLAIN) {
        OsSetLastError(object ? OS_ERROR_ACCESS_DENIED : OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    /* Appended: a file written by this call is written from its start. */
    std::unique_ptr<uint8_t[]> grown(new uint8_t[shared->size + count]);
    if (shared->bytes)
        memcpy(grown.get(), shared->bytes.get(), shared->size);
    memcpy(grown.get() + shared->size, bytes, count);
    shared->bytes = std::move(grown);
    shared->size += count;
    return 1;
}

int OsDeleteFile(const char *path)
{
    if (SimEnter(SIM_OP_DELETE_FILE))
        return 0;
    std::shared_ptr<SharedFile> file = FileAt(path);
    if (!file) {
        OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (file->locked || file->kind == OS_FILE_DIRECTORY) {
        OsSetLastError(file->locked ? OS_ERROR_SHARING_VIOLATION : OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    sharedFiles.erase(path);
    return 1;
}

int OsReplaceFile(const char *from, const char *to)
{
    if (SimEnter(SIM_OP_REPLACE_FILE))
        return 0;
    std::shared_ptr<SharedFile> file = FileAt(from), old = FileAt(to);
    if (!file) {
        OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (file->locked || (old && old->locked)) {
        OsSetLastError(OS_ERROR_SHARING_VIOLATION);
        return 0;
    }
    if (old && old->kind == OS_FILE_DIRECTORY) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    sharedFiles.erase(from);
    sharedFiles[to] = file;
    return 1;
}

void SimPutFile(const std::string &path, const std::string &bytes, uint32_t kind,
                uint32_t linkCount, bool ownedByAdministrators)
{
    std::shared_ptr<SharedFile> file = NewFile();
    file->size = (uint32_t)bytes.size();
    file->bytes.reset(new uint8_t[bytes.size() + 1]());
    memcpy(file->bytes.get(), bytes.data(), bytes.size());
    file->kind = kind;
    file->linkCount = linkCount;
    file->ownedByAdministrators = ownedByAdministrators;
    sharedFiles[path] = file;
}

void SimLockFile(const std::string &path, bool locked)
{
    if (!FileAt(path))
        sharedFiles[path] = NewFile();
    sharedFiles[path]->locked = locked;
}

uint8_t *SimSharedFileView(const std::string &path)
{
    std::shared_ptr<SharedFile> file = FileAt(path);
    return file ? file->bytes.get() : nullptr;
}

std::vector<std::string> SimFilePaths()
{
    std::vector<std::string> paths;
    for (auto &entry : sharedFiles)
        paths.push_back(entry.first);
    return paths;
}

bool SimFileHasPrivateDacl(const std::string &path)
{
    std::shared_ptr<SharedFile> file = FileAt(path);
    return file && file->privateDacl;
}

std::string SimSharedFileBytes(const std::string &path)
{
    std::shared_ptr<SharedFile> file = FileAt(path);
    if (!file || !file->bytes)
        return "";
    return std::string((const char *)file->bytes.get(), file->size);
}
