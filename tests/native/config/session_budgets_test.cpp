/* Session budgets: the range of SessionThresholdPct, the Accounts entries
 * that take its place, the candidate floor and the account statistics'
 * layout. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

const std::string NUL(1, '\0');

class SessionBudgetsTest : public SimTest {
protected:
    /* A fresh load under fine control (unless told), with this text (or
     * none) for SessionThresholdPct. */
    static void LoadWith(const std::string *text, bool fine = true)
    {
        SimRegDeleteKey(PARAMETERS_KEY_PATH);
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" + NUL : "0" + NUL);
        if (text)
            SimRegSetValue(PARAMETERS_KEY_PATH, "SessionThresholdPct", OS_REG_SZ, *text);
        SimClearEvents();
        ASSERT_EQ(LoadSettings(), 0);
    }

    static std::vector<std::string> Texts(uint32_t id)
    {
        std::vector<std::string> texts;
        for (const SimEventRecord &entry : EventsWithId(id)) {
            EXPECT_EQ(entry.type, OS_EVENT_WARNING);
            texts.push_back(ShownEventText(entry));
        }
        return texts;
    }
};

TEST_F(SessionBudgetsTest, SessionThresholdPctFromAHundredthToTheWholeMachine)
{
    struct Case {
        std::string text;              /* the stored bytes */
        uint32_t hundredths;           /* 0: no budget */
        const char *event;             /* the 1860 text, or null */
    } cases[] = {
        {"25" + NUL, 2500, nullptr},
        {"0.01" + NUL, 1, nullptr},
        {"12.345" + NUL, 1234, nullptr},
        {" 7.5%" + NUL, 750, nullptr},
        {"100" + NUL, 10000, nullptr},
        {"100.00" + NUL, 10000, nullptr},
        /* Empty: no budget, and nothing to report. */
        {NUL, 0, nullptr},
        {"", 0, nullptr},
        {"0" + NUL, 0, "SessionThresholdPct <0> Out of range - no session budget"},
        {"0.001" + NUL, 0, "SessionThresholdPct <0.001> Out of range - no session budget"},
        {"100.01" + NUL, 0, "SessionThresholdPct <100.01> Out of range - no session budget"},
        {"-5" + NUL, 0, "SessionThresholdPct <-5> Out of range - no session budget"},
        {"many" + NUL, 0, "SessionThresholdPct <many> Out of range - no session budget"},
        /* Stored without its NUL: the text read ends with the data. */
        {"250", 0, "SessionThresholdPct <250> Out of range - no session budget"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        LoadWith(&c.text);
        EXPECT_EQ(ServiceSettings.SessionThresholdHundredths, c.hundredths);
        std::vector<std::string> expected;
        if (c.event)
            expected.push_back(c.event);
        EXPECT_EQ(Texts(1860), expected);
    }
    LoadWith(nullptr);
    EXPECT_EQ(ServiceSettings.SessionThresholdHundredths, 0u) << "absent";
    /* The classic controller reads no session setting. */
    std::string outOfRange = "0" + NUL;
    LoadWith(&outOfRange, false);
    EXPECT_EQ(ServiceSettings.SessionThresholdHundredths, 0u);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(SessionBudgetsTest, AnAccountsEntryTakesThePlaceOfSessionThresholdPct)
{
    std::string base = "20" + NUL;
    LoadWith(&base);
    struct Case {
        const char *domain, *user;
        uint32_t budget;
    } cases[] = {
        {"DESK", "alice", 1250},          /* "desk\ALICE" */
        {"OTHER", "alice", 4500},         /* "alice" alone */
        {"DESK", "bob", 0},               /* "Bob" = 100: exempt */
        {"DESK", "carol", 2000},          /* out of range: SessionThresholdPct */
        {"DESK", "dave", 2000},           /* no entry */
        {"", "erin", 300},                /* no domain: the name's entry */
        {"DESK", "", 2000},               /* no account found */
    };
    SimRegSetText(ACCOUNTS_KEY_PATH, "desk\\ALICE", "12.5" + NUL);
    SimRegSetText(ACCOUNTS_KEY_PATH, "alice", "45" + NUL);
    SimRegSetText(ACCOUNTS_KEY_PATH, "Bob", "100" + NUL);
    SimRegSetText(ACCOUNTS_KEY_PATH, "DESK\\carol", "0" + NUL);
    SimRegSetText(ACCOUNTS_KEY_PATH, "erin", "3" + NUL);
    for (const Case &c : cases)
        EXPECT_EQ(AccountSessionBudget(c.domain, c.user), c.budget) << c.domain << "\\" << c.user;
    EXPECT_EQ(Texts(1861), (std::vector<std::string>{
                               "Account <DESK\\carol> session budget <0> Out of range - "
                               "SessionThresholdPct applies"}));

    /* Without SessionThresholdPct only the entries give budgets, and an
     * Accounts key with a value is enough to put budgets in use. */
    LoadWith(nullptr);
    EXPECT_FALSE(SessionBudgetsInUse());
    SimRegSetText(ACCOUNTS_KEY_PATH, "desk\\ALICE", "12.5" + NUL);
    EXPECT_TRUE(SessionBudgetsInUse());
    EXPECT_EQ(AccountSessionBudget("DESK", "dave"), 0u);
    EXPECT_EQ(AccountSessionBudget("DESK", "alice"), 1250u);
    SimRegDeleteKey(ACCOUNTS_KEY_PATH);
    EXPECT_FALSE(SessionBudgetsInUse());
    SimRegCreateKey(ACCOUNTS_KEY_PATH);
    EXPECT_FALSE(SessionBudgetsInUse()) << "an empty key";
}

TEST_F(SessionBudgetsTest, TheCandidateFloorIsTwoPointsOrNinetyPercentOfAProcessor)
{
    const struct {
        uint32_t processors, floor;
    } cases[] = {{1, 200}, {2, 200}, {45, 200}, {46, 195}, {64, 140}, {128, 70}};
    for (const auto &c : cases) {
        SimSetProcessorCount(c.processors);
        LoadWith(nullptr);
        EXPECT_EQ(SessionCandidateFloorHundredths(), c.floor) << c.processors << " processors";
    }
}

TEST_F(SessionBudgetsTest, AccountStatisticsAreOneDwordPerAccountUnderAccountsCountAndTime)
{
    WriteDefaultConfiguration();
    CountAccountThrottle("DESK", "alice");
    CountAccountThrottle("DESK", "alice");
    CountAccountThrottle("", "bob");
    AddAccountThrottleTime("DESK", "alice", 65);
    CountAccountThrottle("DESK", "");   /* no account: nothing */
    EXPECT_EQ(SimRegValueNames(ACCOUNT_COUNT_KEY_PATH),
              (std::vector<std::string>{"DESK\\alice", "bob"}));
    uint32_t type;
    std::string bytes;
    ASSERT_TRUE(SimRegGetValue(ACCOUNT_COUNT_KEY_PATH, "DESK\\alice", &type, &bytes));
    EXPECT_EQ(type, OS_REG_DWORD);
    EXPECT_EQ(bytes, std::string("\x02\x00\x00\x00", 4));
    ASSERT_TRUE(SimRegGetValue(ACCOUNT_TIME_KEY_PATH, "desk\\ALICE", &type, &bytes));
    EXPECT_EQ(bytes, std::string("\x41\x00\x00\x00", 4));

    /* After a removal nothing is made again. */
    SimRegDeleteKey(SERVICE_KEY_PATH);
    CountAccountThrottle("DESK", "alice");
    AddAccountThrottleTime("DESK", "alice", 5);
    EXPECT_FALSE(SimRegKeyExists(SERVICE_KEY_PATH));
}

} // namespace
