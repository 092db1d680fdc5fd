/*
 * The churn run: a driver thread plays a busy machine's life against the
 * whole service, and checks at the end of every simulated hour, and after
 * the stop, that nothing the service keeps has grown or been left behind.
 *
 * The workload comes from a seeded generator, so a run is the same every
 * time. Ids are handed out again most recently freed first, so that a new
 * process or thread often takes the id of one that ended minutes before,
 * sometimes while the old one's throttle is still finishing.
 */
#include "tests/native/reliability/churn.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "release/release.h"
#include "throttle/throttle.h"
#include "platform/sim/sim.h"
#include "service/service.h"
#include "tests/native/thread_roles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <queue>
#include <set>

namespace {

const uint64_t SECOND_MS = 1000;
const uint64_t MINUTE_MS = 60 * SECOND_MS;
const uint64_t HOUR_MS = 60 * MINUTE_MS;
/* When the baseline is taken: the monitor's first walk is done and it
 * sleeps out its first sampling period, with nothing open but its own. */
const uint64_t BASELINE_MS = 5 * SECOND_MS;

/* How far an hourly count may sit above or below its baseline for reasons
 * that are not growth. Handles: the process and thread snapshots a
 * detection pass holds while it measures a thread (+2), and a throttle
 * launched at that very millisecond whose thread has not yet opened its
 * target (-1). Heap blocks: detection's working record (+1), and the record
 * copy of such a throttle, which is counted live already (0). */
const int HANDLE_SLACK_ABOVE = 2;
const int HANDLE_SLACK_BELOW = 1;
const int BLOCK_SLACK_ABOVE = 1;
/* A count outside the slack is looked at again each second for this many
 * seconds before it counts as growth: fine control's detection holds every
 * candidate open through its window, and a fault's clean-up takes a pass. */
const uint32_t HOUR_RECHECKS = 30;
/* How long after a start its release of what a dead service held is done:
 * before its first scan could hold anything again. */
const uint64_t RELEASED_AFTER_START_MS = 2 * SECOND_MS;

const char LEDGER_PATH[] = "C:\\Program Files\\Larkspire CPU\\LarkspireCPU.ledger";
const uint32_t SLOT_STATE_HELD = 2, SLOT_STATE_RELEASING = 3;

/* splitmix64: small, seedable and the same on every platform. */
struct Random {
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /* Uniform in [low, high]. */
    uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
    bool Chance(uint32_t percent) { return Next() % 100 < percent; }
};

/* Ids of one kind: a fixed range, freed ids reused first. */
struct IdPool {
    std::vector<uint32_t> freeIds;     /* the back is handed out next */
    std::set<uint32_t> everUsed;

    void Fill(uint32_t first, uint32_t count)
    {
        for (uint32_t i = count; i-- > 0;)
            freeIds.push_back(first + 4 * i);
    }
    bool Take(uint32_t *id, uint64_t *reused)
    {
        if (freeIds.empty())
            return false;
        *id = freeIds.back();
        freeIds.pop_back();
        if (!everUsed.insert(*id).second)
            ++*reused;
        return true;
    }
    void Give(uint32_t id) { freeIds.push_back(id); }
};

enum ActionKind {
    ACTION_START_PROCESS,
    ACTION_END_PROCESS,
    ACTION_START_THREAD,
    ACTION_END_THREAD,
    ACTION_SPIN,
    ACTION_CALM,
    ACTION_HOUR,
    ACTION_BASELINE,
    ACTION_ARM,                /* id: the plan's fault */
    ACTION_HOUR_AGAIN,         /* id: the rechecks left */
};

struct Action {
    uint64_t atMs;
    uint64_t order;            /* ties run in the order they were planned */
    ActionKind kind;
    uint32_t id;               /* the process or thread it concerns */
    uint64_t serial;           /* of that process or thread: a stale action is dropped */
    bool operator>(const Action &other) const
    {
        return atMs != other.atMs ? atMs > other.atMs : order > other.order;
    }
};

struct LiveProcess {
    uint64_t serial;
    std::vector<uint32_t> threads;
};

struct LiveThread {
    uint64_t serial;
    uint32_t processId;
};

/* Images the workload runs: two spellings of one name share statistics,
 * one is excluded by the default configuration, two have Applications
 * entries (one of them below the reading rule's two bytes). */
const char *const IMAGES[] = {"render.exe", "builder.exe", "BUILDER.EXE", "editor.exe",
                              "svchost.exe", "zodedad.exe", "idle.exe"};
const char *const USERS[] = {"alice", "bob", "SYSTEM"};

std::string Folded(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

/* The threads the ledger lists as suspended by a service, by process id
 * and thread id (a slot of an ended thread may name an id given out again). */
std::set<std::pair<uint32_t, uint32_t>> LedgerHeldThreads()
{
    std::set<std::pair<uint32_t, uint32_t>> held;
    std::string bytes = SimSharedFileBytes(LEDGER_PATH);
    for (size_t at = 32; at + 32 <= bytes.size(); at += 32) {
        uint32_t state, processId, threadId;
        memcpy(&state, bytes.data() + at, 4);
        memcpy(&processId, bytes.data() + at + 8, 4);
        memcpy(&threadId, bytes.data() + at + 12, 4);
        if (state == SLOT_STATE_HELD || state == SLOT_STATE_RELEASING)
            held.insert({processId, threadId});
    }
    return held;
}

int BusyLedgerSlots()
{
    std::string bytes = SimSharedFileBytes(LEDGER_PATH);
    int busy = 0;
    for (size_t at = 32; at + 32 <= bytes.size(); at += 32) {
        uint64_t word;
        memcpy(&word, bytes.data() + at, sizeof word);
        busy += word != 0;
    }
    return busy;
}

/* The overload commands as they were run, and what the statistics must
 * hold for them: a count per start, the seconds of each stop. A throttle
 * of a service that was killed has no stop. */
struct CommandBook {
    struct Open {
        uint64_t beganMs;
        std::string image;
    };
    size_t read = 0;
    std::map<uint32_t, Open> open;
    std::map<std::string, uint64_t> countByImage, secondsByImage;
    uint64_t begun = 0, seconds = 0;

    void ReadNew(std::vector<std::string> *problems)
    {
        std::vector<SimStartedProcess> started = SimStartedProcesses();
        for (; read < started.size(); read++)
            ReadOne(started[read], problems);
    }

    void ReadOne(const SimStartedProcess &started, std::vector<std::string> *problems)
    {
        char action[16], image[264];
        unsigned threadId, processId, minutes = 0, secondsPart = 0;
        int load;
        int fields = sscanf(started.commandLine.c_str(), "%15s %263s %d%% PID=%u TID=%u", action,
                            image, &load, &processId, &threadId);
        const char *time = strstr(started.commandLine.c_str(), " Time=");
        if (fields != 5) {
            problems->push_back("a command line of another form: " + started.commandLine);
            return;
        }
        if (strcmp(action, "begin") == 0) {
            if (open.count(threadId))
                problems->push_back("a second throttle of thread " + std::to_string(threadId));
            open[threadId] = {started.timeMs, Folded(image)};
            countByImage[Folded(image)]++;
            begun++;
            return;
        }
        auto began = open.find(threadId);
        if (!time || sscanf(time, " Time=%u:%u", &minutes, &secondsPart) != 2 ||
            began == open.end()) {
            problems->push_back("a stop command without its start: " + started.commandLine);
            return;
        }
        uint64_t heldSeconds = (started.timeMs - began->second.beganMs) / 1000;
        if (minutes * 60 + secondsPart != heldSeconds)
            problems->push_back("thread " + std::to_string(threadId) + " held " +
                                std::to_string(heldSeconds) + " s, reported " + (time + 1));
        secondsByImage[began->second.image] += minutes * 60 + secondsPart;
        seconds += minutes * 60 + secondsPart;
        open.erase(began);
    }

    /* The statistics equal the commands so far. */
    void Compare(std::vector<std::string> *problems) const
    {
        for (const auto &[image, count] : countByImage) {
            uint32_t type;
            std::string countBytes, timeBytes;
            uint32_t storedCount = 0, storedSeconds = 0;
            if (SimRegGetValue(COUNT_KEY_PATH, image, &type, &countBytes) && countBytes.size() == 4)
                memcpy(&storedCount, countBytes.data(), 4);
            if (SimRegGetValue(TIME_KEY_PATH, image, &type, &timeBytes) && timeBytes.size() == 4)
                memcpy(&storedSeconds, timeBytes.data(), 4);
            uint64_t expectedSeconds = secondsByImage.count(image) ? secondsByImage.at(image) : 0;
            if (storedCount != (uint32_t)count || storedSeconds != (uint32_t)expectedSeconds)
                problems->push_back("statistics of " + image + ": " + std::to_string(storedCount) +
                                    " throttles, " + std::to_string(storedSeconds) +
                                    " s; commands: " + std::to_string(count) + ", " +
                                    std::to_string(expectedSeconds) + " s");
        }
    }
};

struct Driver {
    ChurnPlan plan;
    ChurnOutcome *outcome;
    Random random;
    IdPool processIds;
    IdPool threadIds;
    std::map<uint32_t, LiveProcess> processes;
    std::map<uint32_t, LiveThread> threads;
    std::priority_queue<Action, std::vector<Action>, std::greater<Action>> actions;
    uint64_t nextOrder = 0;
    uint64_t nextSerial = 1;
    uint64_t endMs = 0;
    int baselineExcessHandles = 0;
    CommandBook commands;
    std::vector<std::string> stepProblems;

    void Plan(uint64_t atMs, ActionKind kind, uint32_t id = 0, uint64_t serial = 0)
    {
        if (atMs <= endMs)
            actions.push({atMs, nextOrder++, kind, id, serial});
    }

    void Problem(const std::string &text)
    {
        char at[48];
        snprintf(at, sizeof at, "at %.3f h: ", (double)SimNowMs() / HOUR_MS);
        outcome->problems.push_back(at + text);
    }

    uint32_t Idle() { return (uint32_t)random.Between(0, 40); }

    void StartThread(uint32_t processId, bool lastsAsLongAsProcess)
    {
        uint32_t threadId;
        if (!threadIds.Take(&threadId, &outcome->idsReused))
            return;
        uint64_t serial = nextSerial++;
        SimAddThread(processId, threadId, Idle(), (int)random.Between(0, 2) - 1);
        threads[threadId] = {serial, processId};
        processes[processId].threads.push_back(threadId);
        outcome->threadsCreated++;
        uint64_t nowMs = SimNowMs();
        if (!lastsAsLongAsProcess)
            Plan(nowMs + random.Between(10 * SECOND_MS, 90 * MINUTE_MS), ACTION_END_THREAD,
                 threadId, serial);
        if (random.Chance(plan.spinPercent))
            Plan(nowMs + random.Between(0, 20 * MINUTE_MS), ACTION_SPIN, threadId, serial);
    }

    void StartProcess()
    {
        uint64_t nowMs = SimNowMs();
        Plan(nowMs + random.Between(1 * MINUTE_MS, 15 * MINUTE_MS), ACTION_START_PROCESS);
        uint32_t processId;
        if (!processIds.Take(&processId, &outcome->idsReused))
            return;
        uint64_t serial = nextSerial++;
        const char *image = IMAGES[random.Next() % (sizeof IMAGES / sizeof IMAGES[0])];
        const char *user = USERS[random.Next() % (sizeof USERS / sizeof USERS[0])];
        SimAddProcess(processId, image, user, "DESK");
        processes[processId] = {serial, {}};
        outcome->processesCreated++;
        uint32_t threadCount = (uint32_t)random.Between(1, 5);
        for (uint32_t i = 0; i < threadCount; i++)
            StartThread(processId, i == 0);
        Plan(nowMs + random.Between(1 * MINUTE_MS, 4 * HOUR_MS), ACTION_END_PROCESS, processId,
             serial);
        Plan(nowMs + random.Between(1 * MINUTE_MS, 30 * MINUTE_MS), ACTION_START_THREAD,
             processId, serial);
    }

    void ForgetThread(uint32_t threadId)
    {
        auto &siblings = processes[threads[threadId].processId].threads;
        siblings.erase(std::find(siblings.begin(), siblings.end(), threadId));
        threads.erase(threadId);
        threadIds.Give(threadId);
    }

    void EndProcess(uint32_t processId)
    {
        SimEndProcess(processId);
        for (uint32_t threadId : std::vector<uint32_t>(processes[processId].threads))
            ForgetThread(threadId);
        processes.erase(processId);
        processIds.Give(processId);
    }

    bool Stale(const Action &action)
    {
        switch (action.kind) {
        case ACTION_END_PROCESS:
        case ACTION_START_THREAD: {
            auto found = processes.find(action.id);
            return found == processes.end() || found->second.serial != action.serial;
        }
        case ACTION_END_THREAD:
        case ACTION_SPIN:
        case ACTION_CALM: {
            auto found = threads.find(action.id);
            return found == threads.end() || found->second.serial != action.serial;
        }
        default:
            return false;
        }
    }

    void Run(const Action &action)
    {
        uint64_t nowMs = SimNowMs();
        switch (action.kind) {
        case ACTION_START_PROCESS:
            StartProcess();
            break;
        case ACTION_END_PROCESS:
            EndProcess(action.id);
            break;
        case ACTION_START_THREAD:
            StartThread(action.id, false);
            Plan(nowMs + random.Between(1 * MINUTE_MS, 30 * MINUTE_MS), ACTION_START_THREAD,
                 action.id, action.serial);
            break;
        case ACTION_END_THREAD:
            SimEndThread(action.id);
            ForgetThread(action.id);
            break;
        case ACTION_SPIN:
            SimSetThreadDemand(action.id, 1000);
            outcome->spinSpells++;
            Plan(nowMs + random.Between(20 * SECOND_MS, 10 * MINUTE_MS), ACTION_CALM, action.id,
                 action.serial);
            break;
        case ACTION_CALM:
            SimSetThreadDemand(action.id, Idle());
            if (random.Chance(30))
                Plan(nowMs + random.Between(1 * MINUTE_MS, 40 * MINUTE_MS), ACTION_SPIN,
                     action.id, action.serial);
            break;
        case ACTION_HOUR:
            CheckHour(HOUR_RECHECKS);
            Plan(nowMs + HOUR_MS, ACTION_HOUR);
            break;
        case ACTION_HOUR_AGAIN:
            CheckHour(action.id);
            break;
        case ACTION_BASELINE:
            TakeBaseline();
            break;
        case ACTION_ARM:
            Arm(plan.faults[action.id]);
            break;
        }
    }

    void Arm(const ChurnFault &fault)
    {
        (fault.kind == ChurnFault::KILL ? outcome->killsArmed : outcome->faultsArmed)++;
        /* Aimed at the throttles' duty cycles: their calls on the target
         * through the control handle, their pauses and their opens. */
        SimFaultScope scope = fault.op == SIM_OP_SUSPEND_THREAD || fault.op == SIM_OP_RESUME_THREAD
                                  ? ThrottleControlOf(0)
                                  : SimInRole(SIM_ROLE_THROTTLE);
        if (fault.kind == ChurnFault::KILL)
            SimArmKillIn(scope, fault.op, fault.nth);
        else if (fault.kind == ChurnFault::FAULT)
            SimArmFaultIn(scope, fault.op, fault.nth);
        else
            SimArmFailureIn(scope, fault.op, fault.nth, OS_ERROR_ACCESS_DENIED);
    }

    /* Once per step: each problem once, at the step it first shows. */
    void StepProblem(const std::string &text)
    {
        if (std::find(stepProblems.begin(), stepProblems.end(), text) != stepProblems.end())
            return;
        stepProblems.push_back(text);
        Problem(text);
    }

    /* After every step: a suspended thread is one the service holds (a
     * live throttle's marker, or the ledger), each suspension of ours is in
     * the ledger while there is one, and the statistics are the commands'. */
    void CheckStep()
    {
        outcome->steps++;
        std::set<uint32_t> marked = MarkedThreads();
        std::set<std::pair<uint32_t, uint32_t>> ledgerHeld = LedgerHeldThreads();
        bool ledgerOpen = LedgerIsOpen();
        for (const auto &[threadId, thread] : threads) {
            uint32_t suspended = SimThreadSuspendCount(threadId);
            if (suspended == 0)
                continue;
            bool inLedger = ledgerHeld.count({thread.processId, threadId}) != 0;
            if (suspended > 1 || (!marked.count(threadId) && !inLedger))
                StepProblem("thread " + std::to_string(threadId) + " suspended " +
                            std::to_string(suspended) + " times, " +
                            (marked.count(threadId) ? "held by a throttle" : "held by nothing"));
            else if (ledgerOpen && !inLedger)
                StepProblem("thread " + std::to_string(threadId) +
                            " suspended by its throttle without a held slot in the ledger");
        }
        std::vector<std::string> found;
        commands.ReadNew(&found);
        commands.Compare(&found);
        for (const std::string &text : found)
            StepProblem(text);
    }

    static std::set<uint32_t> MarkedThreads()
    {
        std::set<uint32_t> marked;
        for (const std::string &name : SimAtomNames())
            if (name.rfind("CRID-", 0) == 0)
                marked.insert((uint32_t)strtoul(name.c_str() + 5, nullptr, 10));
        return marked;
    }

    /* A kill ended the service: its throttles end with it, without a stop. */
    void Killed()
    {
        outcome->kills++;
        for (const auto &[threadId, thread] : threads)
            outcome->leftSuspended += SimThreadSuspendCount(threadId) != 0;
        std::vector<std::string> found;
        commands.ReadNew(&found);
        for (const std::string &text : found)
            Problem(text);
        commands.open.clear();
    }

    /* Once the start after a kill has released what the dead service held. */
    static void CheckReleased(void *self)
    {
        Driver *run = (Driver *)self;
        std::set<uint32_t> marked = MarkedThreads();
        for (const auto &[threadId, thread] : run->threads)
            if (SimThreadSuspendCount(threadId) != 0 && !marked.count(threadId))
                run->Problem("thread " + std::to_string(threadId) +
                             " still suspended after the start that followed a kill");
    }
    static void Rebaseline(void *self) { ((Driver *)self)->TakeBaseline(); }

    void TakeBaseline()
    {
        if (LiveThrottleCount() != 0)
            Problem("a throttle is live before the first scan could find one");
        outcome->baselineHandles = SimOpenHandleCount();
        baselineExcessHandles = outcome->baselineHandles;
        outcome->baselineBlocks = SimLiveAllocationCount();
    }

    /* Markers, count variables and the live-throttle count must agree, and
     * a thread is held only while it has a marker. */
    void CheckBookkeeping()
    {
        std::set<uint32_t> marked = MarkedThreads();
        int counted = 0;
        for (const std::string &line : SimEnvironment()) {
            if (line.rfind("PID-", 0) != 0)
                continue;
            int count = atoi(line.c_str() + line.find('=') + 1);
            if (count < 1)
                Problem("count variable " + line);
            counted += count;
        }
        int live = LiveThrottleCount();
        if ((int)marked.size() != live || counted != live)
            Problem(std::to_string(marked.size()) + " markers and a count of " +
                    std::to_string(counted) + " for " + std::to_string(live) +
                    " live throttles");
        for (const auto &[threadId, thread] : threads) {
            uint32_t held = SimThreadSuspendCount(threadId);
            if (held > (marked.count(threadId) ? 1u : 0u))
                Problem("thread " + std::to_string(threadId) + " suspended " +
                        std::to_string(held) + " times" +
                        (marked.count(threadId) ? "" : " without a marker"));
        }
    }

    void CheckHour(uint32_t rechecksLeft)
    {
        ChurnHourSample sample;
        sample.hour = (uint32_t)(SimNowMs() / HOUR_MS);
        sample.openHandles = SimOpenHandleCount();
        sample.liveThrottles = LiveThrottleCount();
        sample.liveProcesses = (int)processes.size();
        sample.liveThreads = (int)threads.size();
        sample.serviceBlocks = SimLiveAllocationCount();

        /* Each live throttle holds its control handle and its record. */
        int excessHandles = sample.openHandles - sample.liveThrottles - baselineExcessHandles;
        int excessBlocks = sample.serviceBlocks - sample.liveThrottles - outcome->baselineBlocks;
        bool outside = excessHandles > HANDLE_SLACK_ABOVE || excessHandles < -HANDLE_SLACK_BELOW ||
                       excessBlocks > BLOCK_SLACK_ABOVE || excessBlocks < 0;
        if (outside && rechecksLeft > 0) {
            Plan(SimNowMs() + SECOND_MS, ACTION_HOUR_AGAIN, rechecksLeft - 1);
            return;
        }
        sample.handleExcess = excessHandles;
        sample.blockExcess = excessBlocks;
        outcome->samples.push_back(sample);
        if (excessHandles > HANDLE_SLACK_ABOVE || excessHandles < -HANDLE_SLACK_BELOW)
            Problem(std::to_string(sample.openHandles) + " handles open with " +
                    std::to_string(sample.liveThrottles) + " live throttles, against " +
                    std::to_string(baselineExcessHandles) + " at the start");
        if (excessBlocks > BLOCK_SLACK_ABOVE || excessBlocks < 0)
            Problem(std::to_string(sample.serviceBlocks) + " heap blocks held with " +
                    std::to_string(sample.liveThrottles) + " live throttles, against " +
                    std::to_string(outcome->baselineBlocks) + " at the start");
        CheckBookkeeping();
    }

    static void Body(void *self) { ((Driver *)self)->Drive(); }

    void Drive()
    {
        Plan(BASELINE_MS, ACTION_BASELINE);
        Plan(HOUR_MS, ACTION_HOUR);
        Plan(0, ACTION_START_PROCESS);
        for (uint32_t i = 0; i < plan.faults.size(); i++)
            Plan(plan.faults[i].atMs, ACTION_ARM, i);
        for (int i = 0; i < 8; i++)
            StartProcess();
        while (!actions.empty()) {
            Action action = actions.top();
            actions.pop();
            while (SimNowMs() < action.atMs)
                OsSleep((uint32_t)std::min<uint64_t>(action.atMs - SimNowMs(), HOUR_MS));
            if (Stale(action))
                continue;
            Run(action);
            CheckStep();
        }
        /* Past the last hour: the stop, as an administrator sends it. */
        OsSleep(250);
        SimSendControl(OS_SERVICE_CONTROL_STOP);
    }
};

void Install(const ChurnPlan &plan)
{
    SimSetProcessorCount(plan.processors);
    SimSetTickStart(plan.tickAtStart);
    WriteDefaultConfiguration();
    auto text = [](const char *path, const char *name, const std::string &value) {
        SimRegSetValue(path, name, OS_REG_SZ, value + '\0');
    };
    text(PARAMETERS_KEY_PATH, "MainSampleTime", std::to_string(plan.sampleSeconds));
    text(PARAMETERS_KEY_PATH, "FineControl", plan.fineControl ? "1" : "0");
    if (plan.thresholdPct)
        text(PARAMETERS_KEY_PATH, "CPUThresholdPct", std::to_string(plan.thresholdPct));
    text(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "begin");
    text(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "end");
    text(APPLICATIONS_KEY_PATH, "editor.exe", "40");
    text(APPLICATIONS_KEY_PATH, "render.exe", "5");
}

/* After the last stop: every throttle begun has ended once or died with
 * its service, and the statistics hold exactly the commands' figures. */
void CheckAccounts(Driver &run)
{
    std::vector<std::string> found;
    run.commands.ReadNew(&found);
    run.commands.Compare(&found);
    for (const auto &[threadId, began] : run.commands.open)
        found.push_back("thread " + std::to_string(threadId) + " of " + began.image +
                        " was never released");
    if (SimRegValueNames(COUNT_KEY_PATH).size() != run.commands.countByImage.size())
        found.push_back("statistics counted an image without a start command");
    for (const std::string &text : found)
        run.Problem(text);
    run.outcome->throttlesBegun = run.commands.begun;
    run.outcome->throttledSeconds = run.commands.seconds;
}

/* A new process of the service, as after a death. */
void ResetForNextStart()
{
    ResetServiceHostState();
    ResetMonitorState();
    ResetWatches();
}

} // namespace

void ResetMachineAndService(void)
{
    SimReset();
    ResetServiceHostState();
    ResetMonitorState();
    ResetWatches();
    while (LiveThrottleCount() > 0)
        LowerLiveThrottles();
}

/* The service as the service manager starts it, again after each kill
 * until the driver's stop, and once more after that: the start that
 * releases what a failed resumption or a death left to the ledger, stopped
 * before it scans. */
static void RunLives(Driver &run)
{
    SimSetStartedAsService(true);
    int status = SimRunProgram(ProgramMain, {});
    run.outcome->starts++;
    while (status == SIM_KILLED_STATUS && SimNowMs() < run.endMs) {
        run.Killed();
        ResetForNextStart();
        SimAt(SimNowMs() + RELEASED_AFTER_START_MS, Driver::CheckReleased, &run);
        SimAt(SimNowMs() + BASELINE_MS, Driver::Rebaseline, &run);
        SimSetStartedAsService(true);
        status = SimRunProgram(ProgramMain, {});
        run.outcome->starts++;
    }
    if (status == SIM_KILLED_STATUS)
        run.Killed();
    else if (status != 1)
        run.Problem("the program ended with " + std::to_string(status));
    if (SimNowMs() < run.endMs)
        run.Problem("the service ended before its stop");

    ResetForNextStart();
    SimScheduleControl(SimNowMs() + RELEASED_AFTER_START_MS, OS_SERVICE_CONTROL_STOP);
    SimSetStartedAsService(true);
    if (SimRunProgram(ProgramMain, {}) != 1)
        run.Problem("the start after the stop did not end cleanly");
    run.outcome->starts++;
}

void RunChurn(const ChurnPlan &plan, ChurnOutcome *outcome)
{
    Install(plan);
    Driver run;
    run.plan = plan;
    run.outcome = outcome;
    run.random.state = plan.seed;
    run.processIds.Fill(100, 24);
    run.threadIds.Fill(2000, 120);
    run.endMs = (uint64_t)plan.hours * HOUR_MS;

    NameThreadRoles();
    SimSpawn("churn", Driver::Body, &run);
    RunLives(run);
    outcome->simulatedMs = SimNowMs();
    if (BusyLedgerSlots() != 0)
        run.Problem(std::to_string(BusyLedgerSlots()) + " ledger slots left taken");

    /* What the stop must have released. */
    for (const auto &[threadId, thread] : run.threads)
        if (SimThreadSuspendCount(threadId) != 0)
            run.Problem("thread " + std::to_string(threadId) + " left suspended");
    for (const std::string &name : SimAtomNames())
        if (name.rfind("CRID-", 0) == 0)
            run.Problem("marker " + name + " left");
    for (const std::string &line : SimEnvironment())
        if (line.rfind("PID-", 0) == 0)
            run.Problem("count variable " + line + " left");
    if (LiveThrottleCount() != 0)
        run.Problem(std::to_string(LiveThrottleCount()) + " throttles still counted live");
    CheckAccounts(run);

    outcome->passes = (SimCallCount(SIM_OP_PROCESS_FIRST) + 1) / 2;
    outcome->detections = SimCallCount(SIM_OP_THREAD_FIRST);
    std::map<uint32_t, uint64_t> events;
    for (const SimEventRecord &entry : SimEvents())
        events[entry.id]++;
    outcome->eventCounts.assign(events.begin(), events.end());
}
