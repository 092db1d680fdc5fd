#include "tests/native/reliability/churn.h"
#include "tests/native/reliability/reliability_fixture.h"

#include <set>

namespace {

class ChurnTest : public ReliabilityTest {};

/* Three hours of processes and threads coming and going, with spells of
 * spinning and reused ids: at every hour's end the handles and heap blocks
 * the service holds are those of its live throttles over its start, and
 * the stop leaves nothing held, marked or counted, with statistics that
 * match the commands. */
TEST_F(ChurnTest, HoursOfComingAndGoingLeaveNothingBehind)
{
    ChurnPlan plan;
    plan.hours = 3;
    ChurnOutcome outcome;
    RunChurn(plan, &outcome);

    for (const std::string &problem : outcome.problems)
        ADD_FAILURE() << problem;
    /* The run did what it is for. */
    EXPECT_EQ(outcome.samples.size(), 3u);
    EXPECT_GE(outcome.throttlesBegun, 10u);
    EXPECT_GE(outcome.idsReused, 100u);
    EXPECT_GE(outcome.baselineBlocks, 1);
    /* No guarded region met a fault. Loads above 100 % (event 1510) are the
     * machine's: it runs more spinning threads than it has processors. */
    const std::set<uint32_t> faultEvents = {1310, 1320, 1330, 1341, 1511, 1520, 1530, 1540, 1601};
    for (const auto &[id, entries] : outcome.eventCounts)
        EXPECT_EQ(faultEvents.count(id), 0u) << entries << " entries of event " << id;
}

} // namespace
