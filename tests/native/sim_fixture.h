/* The fixture every test on the simulated machine starts from. */
#ifndef LARKSPIRE_TEST_SIM_FIXTURE_H
#define LARKSPIRE_TEST_SIM_FIXTURE_H

#include "platform/sim/sim.h"
#include "service/service.h"
#include "tests/native/thread_roles.h"

#include <gtest/gtest.h>


class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimReset();
        NameThreadRoles();
        ResetServiceHostState();
    }
    void TearDown() override { SimShutdown(); }
};

/* Faults aimed at the calls of the test's own thread: those of the
 * product's functions it calls directly. */
inline SimFaultScope InTestThread() { return SimInRole(SIM_ROLE_MAIN); }

/* The entries written with this id, in order. */
inline std::vector<SimEventRecord> EventsWithId(uint32_t id)
{
    std::vector<SimEventRecord> found;
    for (const SimEventRecord &entry : SimEvents())
        if (entry.id == id)
            found.push_back(entry);
    return found;
}

/* The only string of every entry, in order. */
inline std::vector<std::string> EventTexts()
{
    std::vector<std::string> texts;
    for (const SimEventRecord &entry : SimEvents())
        texts.push_back(entry.strings.empty() ? "" : entry.strings[0]);
    return texts;
}

#endif
