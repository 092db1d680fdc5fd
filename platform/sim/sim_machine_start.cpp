/*
 * Starting processes: CreateProcess records what the service asked for and
 * hands back a process that ends a set time later, so that a wait on it
 * returns. The started process runs nothing and is not added to the
 * machine's process list.
 */
#include "platform/sim/sim_machine.h"

static std::vector<SimStartedProcess> started;
/* The waitables behind the process handles; kept until the next reset, so
 * that an end scheduled with SimAt never outlives its object. */
static std::vector<std::shared_ptr<SimWaitable>> startedEnds;
static uint32_t createProcessError;
static uint64_t startedRunMs;
static uint32_t nextStartedId;

void SimMachineStartReset()
{
    started.clear();
    startedEnds.clear();
    createProcessError = 0;
    startedRunMs = 0;
    nextStartedId = 0x7000;
}

void SimSetCreateProcessError(uint32_t error) { createProcessError = error; }
void SimSetStartedProcessRunMs(uint64_t ms) { startedRunMs = ms; }
std::vector<SimStartedProcess> SimStartedProcesses() { return started; }

static void EndStartedProcess(void *end) { SimSignal((SimWaitable *)end); }

int OsCreateProcess(const char *applicationName, char *commandLine, int inheritHandles,
                    uint32_t creationFlags, const char *currentDirectory,
                    const OsStartupInfo *startup, OsProcessInformation *info)
{
    if (SimEnter(SIM_OP_CREATE_PROCESS))
        return 0;
    if ((!applicationName && !commandLine) || !startup || !info) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (createProcessError != 0) {
        OsSetLastError(createProcessError);
        return 0;
    }

    SimStartedProcess record;
    record.hasApplicationName = applicationName != nullptr;
    record.applicationName = applicationName ? applicationName : "";
    record.commandLine = commandLine ? commandLine : "";
    record.inheritHandles = inheritHandles != 0;
    record.creationFlags = creationFlags;
    record.hasCurrentDirectory = currentDirectory != nullptr;
    record.startupFlags = startup->dwFlags;
    record.showWindow = startup->wShowWindow;
    record.environment = SimEnvironment();
    record.timeMs = SimNowMs();
    started.push_back(record);

    uint32_t processId = nextStartedId;
    uint32_t threadId = nextStartedId + 4;
    nextStartedId += 8;

    auto end = std::make_shared<SimWaitable>();
    startedEnds.push_back(end);
    if (startedRunMs == 0)
        end->signalled = true;
    else
        SimAt(SimNowMs() + startedRunMs, EndStartedProcess, end.get());

    /* The first thread is a record of its own, so that its handle can be
     * closed and counted like any other thread handle. */
    auto thread = std::make_shared<SimMachineThread>();
    thread->threadId = threadId;
    thread->processId = processId;
    thread->createdMs = SimNowMs();
    thread->updated100ns = SimNow100ns();

    info->hProcess = SimHandleNew(SIM_HANDLE_STARTED_PROCESS, end);
    info->hThread = SimHandleNew(
        SIM_HANDLE_THREAD, std::make_shared<SimThreadAccess>(SimThreadAccess{thread, 0x1FFFFF}));
    info->dwProcessId = processId;
    info->dwThreadId = threadId;
    return 1;
}
