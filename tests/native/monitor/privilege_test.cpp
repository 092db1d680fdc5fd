#include "tests/native/monitor/monitor_fixture.h"

namespace {

class PrivilegeTest : public MonitorTest {};

TEST_F(PrivilegeTest, EachFailureHasItsOwnEvent)
{
    struct Case {
        const char *name;
        SimOp failing;                  /* SIM_OP_COUNT: none */
        uint32_t adjustError;
        bool enabled;
        uint32_t eventId;               /* 0: no event */
        const char *text;
    } cases[] = {
        {"enabled", SIM_OP_COUNT, 0, true, 0, ""},
        {"privilege unknown", SIM_OP_LOOKUP_PRIVILEGE, 0, false, 1751,
         "Enable Priv. LookupPrivilegeValue failed"},
        {"token refused", SIM_OP_OPEN_PROCESS_TOKEN, 0, false, 1750,
         "Enable Priv. OpenProcessToken failed"},
        /* The call itself succeeds; only the last error tells. */
        {"privilege not held", SIM_OP_COUNT, OS_ERROR_NOT_ALL_ASSIGNED, false, 1752,
         "Enable Priv. AdjustTokenPrivileges failed"},
        {"adjustment refused", SIM_OP_COUNT, OS_ERROR_ACCESS_DENIED, false, 1752,
         "Enable Priv. AdjustTokenPrivileges failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.failing != SIM_OP_COUNT)
            SimArmFailureIn(InTestThread(), c.failing, 1, OS_ERROR_ACCESS_DENIED);
        SimSetAdjustPrivilegeError(c.adjustError);

        EXPECT_EQ(EnableDebugPrivilege(), c.enabled);

        EXPECT_EQ(SimDebugPrivilegeEnabled(), c.enabled);
        std::vector<SimEventRecord> events = SimEvents();
        if (c.eventId == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].id, c.eventId);
            EXPECT_EQ(events[0].type, OS_EVENT_ERROR);
            EXPECT_EQ(events[0].strings[0], c.text);
        }
        EXPECT_EQ(SimOpenHandleCount(), 0) << "the token is closed in every outcome";
    }
}

} // namespace
