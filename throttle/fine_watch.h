/*
 * Fine control's watch over a thread its calm exit let go: measured once
 * per control period and held again through a launch when its demand is
 * back over its target. Detection leaves a watched thread to its watcher.
 */
#ifndef LARKSPIRE_FINE_WATCH_H
#define LARKSPIRE_FINE_WATCH_H

#include "throttle/throttle.h"

#include <stdint.h>

/* Started by the throttle thread at the calm exit, before its bookkeeping
 * is taken back; silent when no watch can be had. */
void WatchReleasedThread(const ThrottleRecord *record, uint64_t creation100ns);
/* Whether a watch decides the thread now. */
bool WatchDefers(uint32_t threadId);

#endif
