/*
 * The classic controller's scan pass: on the walks of scan_pass.cpp, a
 * load in whole percent from the scaled tick stamps for every process, and
 * detection, through the controller's record, for each process above its
 * application threshold during the second walk.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "service/service.h"
#include "throttle/controller.h"

#include <cstring>

/* Everything the pass's clean-up needs lives here rather than in the
 * region's frame, which a fault on Windows abandons. */
struct ScanPass {
    ProcessWalks walks;         /* first: the visits are handed this */
    bool completed;             /* both snapshots taken and walked */
    int32_t count;              /* valid entries at the table's front */
    ProcessSample second;       /* the current process's second sample */
};

static void RecordFirstSample(ProcessWalks *walks)
{
    ScanPass *pass = (ScanPass *)walks;
    ProcessSample *slot = &Monitor.ProcessSampleTable[pass->count];
    slot->ProcessId = walks->entry.th32ProcessID;
    slot->CpuTimeMs = SampleCpuTime(SampleKind::Process, walks->entry.th32ProcessID, &slot->Stamp);
    /* A zero sample is no sample: its slot goes to the next process. */
    if (slot->CpuTimeMs == 0)
        return;
    CountFirstSample(&pass->count, Monitor.ProcessSampleCapacity);
}

static void CheckProcess(ProcessWalks *walks)
{
    ScanPass *pass = (ScanPass *)walks;
    /* Each process is measured over its own interval, from its own first
     * sample to its second; one without a first sample keeps load 0. */
    int32_t load = 0;
    uint32_t processId = walks->entry.th32ProcessID;
    pass->second.ProcessId = processId;
    pass->second.CpuTimeMs = SampleCpuTime(SampleKind::Process, processId, &pass->second.Stamp);
    if (pass->second.CpuTimeMs != 0) {
        int32_t i = FindSample(processId, pass->count, Monitor.ProcessSampleTable);
        if (i >= 0) {
            const ProcessSample &first = Monitor.ProcessSampleTable[i];
            load = EstimateLoad(pass->second.Stamp - first.Stamp, first.CpuTimeMs,
                                pass->second.CpuTimeMs);
        }
    }
    uint32_t thresholdPct;
    GetApplicationThreshold(walks->entry.szExeFile, &thresholdPct);
    if ((int64_t)load > (int64_t)thresholdPct) {
        /* Detection of this one process, with its threshold in hundredths. */
        OverloadedProcess overloaded = {walks->entry, thresholdPct * 100u, UNKNOWN_SESSION_ID};
        ServiceSettings.ChosenController->detect(&overloaded, 1);
    }
}

static void RunPass(void *context)
{
    ScanPass *pass = (ScanPass *)context;
    memset(Monitor.ProcessSampleTable, 0,
           (size_t)Monitor.ProcessSampleCapacity * sizeof(ProcessSample));
    pass->count = 0;
    pass->completed = WalkBothSnapshots(&pass->walks);
}

bool ScanProcesses(uint32_t periodMs)
{
    ScanPass pass;
    memset(&pass, 0, sizeof pass);
    pass.walks.periodMs = periodMs;
    pass.walks.visitFirst = RecordFirstSample;
    pass.walks.visitSecond = CheckProcess;
    return RunScanPass(Monitor.ProcessSampleTable != nullptr, &pass.walks, RunPass) && pass.completed;
}
