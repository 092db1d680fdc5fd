/*
 * The simulated process's own basics: memory, last error, system message
 * texts, version, processors, module path, process exit; and the reset that
 * puts the whole simulation back to a fresh machine.
 */
#include "platform/sim/sim_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

// Holds the state of the simulated process and runs a program inside the simulation. SimReset
// rebuilds everything before a test; SimRunProgram then calls the program's entry, turns the
// exceptions that end it into a status, and clears away what the process owned. Heap blocks are
// tracked from OsAllocate to OsFree, so that whatever is left at the end of a run can be given
// back. Message texts are plain malloc blocks outside that tracking.
void SimSchedulerReset();
void SimInjectionReset();
void SimEndServiceThreads();

static uint32_t version;
static uint32_t processorCount;
static std::string moduleFileName;
// Each host thread has its own value, so SimReset clears only that of the thread calling it.
static thread_local uint32_t lastError;
static std::map<uint32_t, std::string> replacedMessages;

void SimSetVersion(uint32_t value) { version = value; }
void SimSetProcessorCount(uint32_t count) { processorCount = count; }
void SimSetModuleFileName(const std::string &path) { moduleFileName = path; }
const std::string &SimModuleFileNameValue() { return moduleFileName; }

void SimSystemReset()
{
    version = 0x1DB10106; /* 6.1, build 7601 */
    processorCount = 2;
    moduleFileName = "C:\\Program Files\\Larkspire CPU\\LarkspireCPU.exe";
    replacedMessages.clear();
}

void SimReset()
{
    // The scheduler comes first: it makes the caller the main thread, holding the turn, before the
    // tables that earlier threads used are rebuilt.
    SimSchedulerReset();
    lastError = 0;
    SimHandlesReset();
    SimInjectionReset();
    SimRegistryReset();
    SimEventLogReset();
    SimScmReset();
    SimSystemReset();
    SimMachineReset();
    SimLocalTimeReset();
    SimCrashReleaseReset();
}

/* The process's heap: what its threads hold when it ends goes with it. */
static std::set<void *> liveBlocks;
// Addresses only, never read through. Each one excuses a single late OsFree.
static std::set<void *> reclaimedBlocks;

void *OsAllocate(size_t bytes)
{
    SimCallTarget target;
    target.bytes = bytes;
    if (SimEnterOn(SIM_OP_ALLOCATE, target))
        return nullptr;
    void *block = malloc(bytes ? bytes : 1);
    liveBlocks.insert(block);
    reclaimedBlocks.erase(block);
    return block;
}

void OsFree(void *block)
{
    if (!block)
        return;
    if (liveBlocks.erase(block)) {
        free(block);
        return;
    }
    /* State a test keeps across runs may still point at a block the ended
     * process gave back; anything else is a real double free. */
    if (!reclaimedBlocks.erase(block))
        SimPanic("a block freed that is not allocated");
}

int SimLiveAllocationCount() { return (int)liveBlocks.size(); }

static void ReclaimProcessMemory()
{
    for (void *block : liveBlocks) {
        free(block);
        reclaimedBlocks.insert(block);
    }
    liveBlocks.clear();
}

uint32_t OsGetLastError(void) { return lastError; }
void OsSetLastError(uint32_t code) { lastError = code; }

/* The system's texts for the codes the service can meet, as Windows words them. */
static const struct {
    uint32_t code;
    const char *text;
} systemMessages[] = {
    {OS_ERROR_SUCCESS, "The operation completed successfully."},
    {OS_ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {OS_ERROR_ACCESS_DENIED, "Access is denied."},
    {OS_ERROR_INVALID_HANDLE, "The handle is invalid."},
    {OS_ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {OS_ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {OS_ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {OS_ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {OS_ERROR_MORE_DATA, "More data is available."},
    {OS_ERROR_NO_MORE_ITEMS, "No more data is available."},
    {OS_ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {OS_ERROR_SERVICE_DOES_NOT_EXIST,
     "The specified service does not exist as an installed service."},
    {OS_ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     "The service cannot accept control messages at this time."},
    {OS_ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {OS_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {OS_ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {OS_ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {OS_ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {OS_ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {0x80070005u, "Access is denied."}, /* E_ACCESSDENIED */
};

uint32_t OsFormatMessage(uint32_t code, char **text)
{
    if (SimEnter(SIM_OP_FORMAT_MESSAGE))
        return 0;
    // Replacements come before the built-in table and are returned exactly as given, without the
    // line end added below.
    auto replaced = replacedMessages.find(code);
    if (replaced != replacedMessages.end()) {
        /* A block of exactly the text and its NUL, so that the sanitizer
         * sees any access outside it. */
        size_t length = replaced->second.size();
        char *copy = (char *)malloc(length + 1);
        memcpy(copy, replaced->second.c_str(), length + 1);
        *text = copy;
        return (uint32_t)length;
    }
    for (auto &message : systemMessages) {
        if (message.code != code)
            continue;
        // Two more for the line end: "Access is denied." has 17 characters, so 19 is returned and
        // the block has 20 bytes with the NUL.
        size_t length = strlen(message.text) + 2;
        char *copy = (char *)malloc(length + 1);
        snprintf(copy, length + 1, "%s\r\n", message.text);
        *text = copy;
        return (uint32_t)length;
    }
    OsSetLastError(317); /* ERROR_MR_MID_NOT_FOUND */
    return 0;
}

// For texts from OsFormatMessage. They are not in liveBlocks, so passing one to OsFree would end
// in its panic.
void OsLocalFree(void *text) { free(text); }

void SimSetSystemMessage(uint32_t code, const std::string &text) { replacedMessages[code] = text; }

uint32_t OsGetVersion(void) { return version; }
uint32_t OsGetProcessorCount(void) { return processorCount; }

uint32_t OsGetModuleFileName(char *buffer, uint32_t size)
{
    if (SimEnter(SIM_OP_GET_MODULE_FILE_NAME))
        return 0;
    if (size == 0) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    uint32_t length = (uint32_t)moduleFileName.size();
    // The NUL needs room as well: a path of 10 characters fits only from size 11.
    if (length < size) {
        memcpy(buffer, moduleFileName.c_str(), length + 1);
        return length;
    }
    // With size 8 the same path is cut to 7 characters and a NUL, and 8 is returned; a result
    // equal to size tells the caller that it was cut.
    memcpy(buffer, moduleFileName.c_str(), size - 1);
    buffer[size - 1] = 0;
    OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
    return size;
}

void OsExitProcess(int status)
{
    fflush(stdout);
    // Leaves by exception, so destructors run on the way to SimRunProgram. On a thread started by
    // the scheduler, ThreadHost catches it and panics.
    throw SimProcessExit{status};
}

int SimRunProgram(int (*entry)(int, char **), const std::vector<std::string> &arguments)
{
    std::vector<std::string> words;
    words.push_back(moduleFileName);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // argv points into words, so words must not change from here on. The closing null is not
    // counted in argc.
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    int status;
    SimCrashReleaseProgramStarts();
    SimSetProgramThread(SimCurrentThread());
    try {
        status = entry((int)words.size(), argv.data());
    } catch (SimProcessExit &exit) {
        status = exit.status;
    } catch (SimThreadEnd &) {
        // An end not caused by a kill is meant for this thread itself and passes on, skipping the
        // cleanup below. After a kill the request has to be cleared, or the next SimBlock would
        // throw again.
        if (!SimServiceWasKilled())
            throw;
        /* Killed: the thread goes on as the test's. */
        SimClearEndRequest(SimCurrentThread());
        status = SIM_KILLED_STATUS;
    }
    SimSetProgramThread(nullptr);
    fflush(stdout);
    // The service's threads end before the dispatcher's state and the heap are cleared, since code
    // that runs while they unwind may still use both.
    SimEndServiceThreads();
    SimScmOnProgramEnd();
    ReclaimProcessMemory();
    SimCrashReleaseProgramEnds();
    return status;
}
