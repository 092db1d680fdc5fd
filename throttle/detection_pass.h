/*
 * The detection pass both controllers run on: the working record, the
 * thread snapshot and the launch under way, kept outside the pass's region,
 * and the steps that follow once a runaway thread is found.
 */
#ifndef LARKSPIRE_DETECTION_PASS_H
#define LARKSPIRE_DETECTION_PASS_H

#include "throttle/launch.h"

/* What every detection pass holds: the first member of each pass's state,
 * which lives outside the pass's region. */
struct DetectionCommon {
    ThrottleRecord *working;
    OsHandle volatile snapshot;
    LaunchState launch;
};

/* Allocates the working record (without one: event 1330, false), runs
 * region(pass) (a fault: event 1330), then takes back a launch a fault
 * interrupted, closes the snapshot, lets releaseMore(pass) give back what
 * the pass holds besides (when given) and frees the record. True when the
 * region ran to its end. */
bool RunDetectionPass(DetectionCommon *common, OsRegion region, void *pass,
                      void (*releaseMore)(void *pass));

/* A runaway, its entries, thresholds and load in the working record: its
 * owner is looked up, the event counted, the start command run and its
 * throttle launched. */
void ThrottleRunaway(ThrottleRecord *working, LaunchState *launch);
/* A thread threshold raised to its floor is reported (1430). */
void ReportThreadThresholdRaised(const ThrottleRecord *working);

#endif
