#include "monitor/monitor_internal.h"

MonitorState Monitor;

void ResetMonitorState(void)
{
    /* The module handle belonged to the machine the test has already reset. */
    OsFree(Monitor.ProcessSampleTable);
    OsFree(Monitor.FineSampleTable);
    Monitor = {};
    NoteMonitoredLoad(0);
}
