/*
 * The latest threshold of each process that has throttles, as the fine
 * scan last read its Applications entry (or the base threshold), so that
 * a changed entry reaches the threads already held at their next control
 * period, with no release. Detection writes it too at every launch, so
 * that a process id used again never lends a new process the old one's.
 * A process whose account became excluded is marked here, and its
 * throttles let it go before their next duty cycle.
 */
#include "throttle/throttle.h"

#include <mutex>
#include <vector>

struct PublishedThreshold {
    uint32_t processId;
    uint32_t thresholdHundredths;
    bool excluded;          /* its throttles let it go */
};

static std::mutex tableLock;
static std::vector<PublishedThreshold> published;

void PublishApplicationThreshold(uint32_t processId, uint32_t thresholdHundredths, bool atLaunch)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (PublishedThreshold &entry : published)
        if (entry.processId == processId) {
            entry.thresholdHundredths = thresholdHundredths;
            /* A launch is of a process not excluded now. */
            if (atLaunch)
                entry.excluded = false;
            return;
        }
    published.push_back({processId, thresholdHundredths, false});
}

void LetExcludedProcessGo(uint32_t processId)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (PublishedThreshold &entry : published)
        if (entry.processId == processId) {
            entry.excluded = true;
            return;
        }
    published.push_back({processId, 0, true});
}

bool ProcessIsLetGo(uint32_t processId)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (const PublishedThreshold &entry : published)
        if (entry.processId == processId)
            return entry.excluded;
    return false;
}

uint32_t LatestApplicationThreshold(uint32_t processId, uint32_t launchedHundredths)
{
    std::lock_guard<std::mutex> hold(tableLock);
    for (const PublishedThreshold &entry : published)
        if (entry.processId == processId && entry.thresholdHundredths)
            return entry.thresholdHundredths;
    return launchedHundredths;
}

void ForgetUnheldApplicationThresholds(void)
{
    std::lock_guard<std::mutex> hold(tableLock);
    size_t kept = 0;
    for (size_t i = 0; i < published.size(); i++)
        if (GetThrottleCount(published[i].processId) > 0)
            published[kept++] = published[i];
    published.resize(kept);
}

void ResetApplicationThresholds(void)
{
    std::lock_guard<std::mutex> hold(tableLock);
    published.clear();
}
