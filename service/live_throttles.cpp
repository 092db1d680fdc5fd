/* The count of throttles that may still hold a target suspended. */
#include "service/service.h"

static std::atomic<int> liveThrottles{0};

void RaiseLiveThrottles(void) { liveThrottles.fetch_add(1); }
void LowerLiveThrottles(void) { liveThrottles.fetch_sub(1); }
int LiveThrottleCount(void) { return liveThrottles.load(); }

void ResetLiveThrottles(void) { liveThrottles.store(0); }
