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

std::string Dword(uint32_t value) { return std::string((const char *)&value, 4); }
std::string Qword(uint64_t value) { return std::string((const char *)&value, 8); }

std::string Warning1860(const std::string &shown, const char *why)
{
    return "SessionThresholdPct <" + shown + "> is " + why +
           " (0.01 to 100 as a text, REG_DWORD or REG_QWORD) - no session budget";
}

TEST_F(SessionBudgetsTest, SessionThresholdPctByItsTypeFromAHundredthToTheWholeMachine)
{
    struct Case {
        uint32_t type;
        std::string data;              /* the stored bytes */
        uint32_t hundredths;           /* 0: no budget */
        std::string event;             /* the 1860 text, or "" */
    } cases[] = {
        {OS_REG_SZ, "25" + NUL, 2500, ""},
        {OS_REG_SZ, "0.01" + NUL, 1, ""},
        {OS_REG_SZ, "12.345" + NUL, 1234, ""},
        {OS_REG_SZ, " 7.5 " + NUL, 750, ""},
        {OS_REG_SZ, "100.00" + NUL, 10000, ""},
        {OS_REG_SZ, "250", 0, Warning1860("REG_SZ \"250\"", "out of range")},
        {OS_REG_DWORD, Dword(50), 5000, ""},
        {11, Qword(100), 10000, ""},
        /* Empty: no budget, and nothing to report. */
        {OS_REG_SZ, NUL, 0, ""},
        {OS_REG_SZ, "", 0, ""},
        {OS_REG_SZ, "0" + NUL, 0, Warning1860("REG_SZ \"0\"", "out of range")},
        {OS_REG_SZ, "0.001" + NUL, 0, Warning1860("REG_SZ \"0.001\"", "out of range")},
        {OS_REG_SZ, "100.01" + NUL, 0, Warning1860("REG_SZ \"100.01\"", "out of range")},
        {OS_REG_SZ, "-5" + NUL, 0, Warning1860("REG_SZ \"-5\"", "out of range")},
        {OS_REG_SZ, "4294967311" + NUL, 0, Warning1860("REG_SZ \"4294967311\"", "out of range")},
        {OS_REG_SZ, "many" + NUL, 0, Warning1860("REG_SZ \"many\"", "not a number")},
        {OS_REG_SZ, "1e9" + NUL, 0, Warning1860("REG_SZ \"1e9\"", "not a number")},
        {OS_REG_SZ, " 7.5%" + NUL, 0, Warning1860("REG_SZ \" 7.5%\"", "not a number")},
        {OS_REG_DWORD, Dword(101), 0, Warning1860("REG_DWORD 101", "out of range")},
        {OS_REG_BINARY, "25", 0, Warning1860("REG_BINARY 32 35", "not a type it takes")},
        {OS_REG_EXPAND_SZ, "25" + NUL, 0, Warning1860("REG_EXPAND_SZ \"25\"", "not a type it takes")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " \"" + c.data + "\"");
        LoadWith(nullptr);
        SimRegSetValue(PARAMETERS_KEY_PATH, "SessionThresholdPct", c.type, c.data);
        SimClearEvents();
        ASSERT_EQ(LoadSettings(), 0);
        EXPECT_EQ(ServiceSettings.SessionThresholdHundredths, c.hundredths);
        std::vector<std::string> expected;
        if (!c.event.empty())
            expected.push_back(c.event);
        EXPECT_EQ(Texts(1860), expected);
    }
    LoadWith(nullptr);
    EXPECT_EQ(ServiceSettings.SessionThresholdHundredths, 0u) << "absent";
    /* The classic controller reads no session setting, and says so once. */
    std::string outOfRange = "0" + NUL;
    LoadWith(&outOfRange, false);
    SimRegSetText(ACCOUNTS_KEY_PATH, "alice", "5" + NUL);
    SimClearEvents();
    ASSERT_EQ(LoadSettings(), 0);
    EXPECT_EQ(ServiceSettings.SessionThresholdHundredths, 0u);
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{
                                "SessionThresholdPct acts only under fine control - the classic "
                                "controller runs and does not read it",
                                "Accounts acts only under fine control - the classic controller "
                                "runs and does not read it"}));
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
                               "Account <DESK\\carol> session budget <REG_SZ \"0\"> is out of "
                               "range (0.01 to 100 as a text, REG_DWORD or REG_QWORD) - "
                               "SessionThresholdPct applies"}));
    /* Read at every pass, written once while it stays as it is. */
    for (int pass = 0; pass < 3; pass++)
        AccountSessionBudget("DESK", "carol");
    SimRegSetValue(ACCOUNTS_KEY_PATH, "DESK\\carol", OS_REG_DWORD, Dword(200));
    AccountSessionBudget("DESK", "carol");
    EXPECT_EQ(Texts(1861).size(), 2u) << "again when the value changes";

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
