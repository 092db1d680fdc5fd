#include "tests/native/throttle/throttle_fixture.h"

namespace {

using OwnerTest = ThrottleTest;

TEST_F(OwnerTest, FindsTheAccountOrLeavesBothNamesEmpty)
{
    const std::string longName(64, 'n'); /* one more than the buffers hold */
    const struct {
        const char *name;
        std::string user, domain;
        void (*arrange)(uint32_t processId);
        bool found;
        std::vector<uint32_t> events;
    } cases[] = {
        {"found", "alice", "DESK", [](uint32_t) {}, true, {}},
        {"63-character names fit", std::string(63, 'u'), std::string(63, 'd'), [](uint32_t) {},
         true, {}},
        {"process ended", "alice", "DESK", [](uint32_t id) { SimEndProcess(id); }, false, {}},
        {"access refused", "alice", "DESK", [](uint32_t id) { SimRefuseOpenProcess(id, true); },
         false, {}},
        {"no token", "alice", "DESK",
         [](uint32_t id) { SimArmFailureIn(SimOnProcess(id), SIM_OP_OPEN_PROCESS_TOKEN, 1, OS_ERROR_ACCESS_DENIED); },
         false, {}},
        {"token user too large", "alice", "DESK",
         [](uint32_t) { SimArmFailureIn(InTestThread(), SIM_OP_GET_TOKEN_USER, 1, OS_ERROR_INSUFFICIENT_BUFFER); },
         false, {}},
        {"user name too long", longName, "DESK", [](uint32_t) {}, false, {}},
        {"domain name too long", "alice", longName, [](uint32_t) {}, false, {}},
        {"unknown account", "", "", [](uint32_t) {}, false, {}},
        {"fault in the token query", "alice", "DESK",
         [](uint32_t) { SimArmFaultIn(InTestThread(), SIM_OP_GET_TOKEN_USER, 1); }, false, {1540}},
        {"fault in the account lookup", "alice", "DESK",
         [](uint32_t) { SimArmFaultIn(InTestThread(), SIM_OP_LOOKUP_ACCOUNT_SID, 1); }, false, {1540}},
    };
    uint32_t processId = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimClearEvents();
        SimAddProcess(processId, "app.exe", c.user, c.domain);
        c.arrange(processId);
        char user[64], domain[64];
        memset(user, 'x', sizeof user);
        memset(domain, 'x', sizeof domain);

        EXPECT_EQ(LookupProcessOwner(processId, user, domain), c.found);

        EXPECT_EQ(std::string(user), c.found ? c.user : "");
        EXPECT_EQ(std::string(domain), c.found ? c.domain : "");
        EXPECT_EQ(EventIds(), c.events);
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
        processId += 10;
    }
}

TEST_F(OwnerTest, AFaultWhileClosingIsReportedAndTheOtherHandleStillClosed)
{
    SimAddProcess(100, "app.exe", "alice", "DESK");
    /* The token is closed first. */
    SimArmFaultIn(InTestThread(), SIM_OP_CLOSE_HANDLE, 1);
    char user[64], domain[64];

    EXPECT_TRUE(LookupProcessOwner(100, user, domain));

    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(EventIds(), std::vector<uint32_t>{1540});
    /* The token's handle is lost to the fault; the process handle is not. */
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles + 1);
}

} // namespace
