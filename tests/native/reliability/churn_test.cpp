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

/* A run whose seed chose everything: the controller, the settings, the
 * workload, faults and a kill aimed at the throttles. After every step
 * nothing is suspended that the service does not hold and every suspension
 * is in the ledger, the statistics equal the commands, and the start after
 * the death releases what the dead service held. One seed per controller,
 * each a test of its own so that they run side by side. */
struct SeededRun {
    uint64_t seed;
    bool fine;   /* what the seed chooses */
};

void PrintTo(const SeededRun &run, std::ostream *os) { *os << "seed " << run.seed; }

class SeededChurnTest : public ReliabilityTest, public ::testing::WithParamInterface<SeededRun> {};

TEST_P(SeededChurnTest, FaultsAndKillsKeepEveryInvariant)
{
    const SeededRun &run = GetParam();
    ChurnPlan plan = ChooseChurnPlan(run.seed, 3, 2);
    SCOPED_TRACE("seed " + std::to_string(run.seed) + ": " + DescribeChurnPlan(plan) +
                 "; replay: scripts/soak.sh --replay " + std::to_string(run.seed) +
                 " --run-hours 3");
    ASSERT_EQ(plan.fineControl, run.fine);
    ChurnOutcome outcome;
    RunChurn(plan, &outcome);

    for (const std::string &problem : outcome.problems)
        ADD_FAILURE() << problem;
    EXPECT_GE(outcome.faultsArmed, 2u);
    EXPECT_GE(outcome.kills, 1u) << "the kill landed";
    EXPECT_GE(outcome.leftSuspended, 1u) << "a death left a suspension to the next start";
    EXPECT_GE(outcome.throttlesBegun, 10u);
    EXPECT_GT(outcome.steps, 500u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededChurnTest,
                         ::testing::Values(SeededRun{3, true}, SeededRun{25, false}),
                         [](const ::testing::TestParamInfo<SeededRun> &info) {
                             return (info.param.fine ? "fine" : "classic") +
                                    std::to_string(info.param.seed);
                         });

} // namespace
