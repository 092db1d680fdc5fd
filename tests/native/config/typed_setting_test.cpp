/* Settings read by their registry type: numbers and switches, each value
 * as stored against what it reads as and what its warning shows. */
#include "config/typed_setting.h"
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

const std::string NUL(1, '\0');
const char *const KEY = "SOFTWARE\\TypedTest";

std::string Dword(uint32_t value) { return std::string((const char *)&value, 4); }
std::string Qword(uint64_t value) { return std::string((const char *)&value, 8); }

class TypedSettingTest : public SimTest {
protected:
    OsKey key = nullptr;
    void SetUp() override
    {
        SimTest::SetUp();
        SimRegCreateKey(KEY);
        ASSERT_EQ(OsRegOpenKeyEx(KEY, OS_KEY_READ, &key), OS_ERROR_SUCCESS);
    }
    void TearDown() override
    {
        OsRegCloseKey(key);
        SimTest::TearDown();
    }
};

struct NumberCase {
    uint32_t type;
    std::string data;
    TypedResult result;
    uint64_t value;
    const char *shown;      /* the warning's view, for TYPED_UNREAD */
};

/* Hundredths from 0.01 to 100, REG_QWORD taken, 0 as the fallback. */
const NumberRule PERCENT = {2, 1, 10000, true, 0, nullptr};

TEST_F(TypedSettingTest, NumbersByTypeAndWholeText)
{
    const NumberCase cases[] = {
        {OS_REG_SZ, "25" + NUL, TYPED_READ, 2500, ""},
        {OS_REG_SZ, " +7.5 " + NUL, TYPED_READ, 750, ""},
        {OS_REG_SZ, "12.345" + NUL, TYPED_READ, 1234, ""},     /* places past two are cut */
        {OS_REG_SZ, "0.01", TYPED_READ, 1, ""},                /* no NUL: the data ends it */
        {OS_REG_SZ, "100.00" + NUL, TYPED_READ, 10000, ""},
        {OS_REG_SZ, "5", TYPED_READ, 500, ""},                 /* one byte is a text too */
        {OS_REG_SZ, "", TYPED_ABSENT, 0, ""},
        {OS_REG_SZ, NUL, TYPED_ABSENT, 0, ""},
        {OS_REG_SZ, "   " + NUL, TYPED_ABSENT, 0, ""},
        {OS_REG_SZ, "1e9" + NUL, TYPED_UNREAD, 0, "REG_SZ \"1e9\""},
        {OS_REG_SZ, "7.5%" + NUL, TYPED_UNREAD, 0, "REG_SZ \"7.5%\""},
        {OS_REG_SZ, "." + NUL, TYPED_UNREAD, 0, "REG_SZ \".\""},
        {OS_REG_SZ, "1 5" + NUL, TYPED_UNREAD, 0, "REG_SZ \"1 5\""},
        {OS_REG_SZ, "4294967311" + NUL, TYPED_UNREAD, 0, "REG_SZ \"4294967311\""},
        {OS_REG_SZ, "99999999999999999999999" + NUL, TYPED_UNREAD, 0,
         "REG_SZ \"99999999999999999999999\""},
        {OS_REG_SZ, "0" + NUL, TYPED_UNREAD, 0, "REG_SZ \"0\""},
        {OS_REG_SZ, "0.001" + NUL, TYPED_UNREAD, 0, "REG_SZ \"0.001\""},
        {OS_REG_SZ, "100.01" + NUL, TYPED_UNREAD, 0, "REG_SZ \"100.01\""},
        {OS_REG_SZ, "-5" + NUL, TYPED_UNREAD, 0, "REG_SZ \"-5\""},
        {OS_REG_SZ, "2\x01" + NUL, TYPED_UNREAD, 0, "REG_SZ \"2?\""},
        {OS_REG_DWORD, Dword(50), TYPED_READ, 5000, ""},
        {OS_REG_DWORD, Dword(101), TYPED_UNREAD, 0, "REG_DWORD 101"},
        {OS_REG_DWORD, Dword(0), TYPED_UNREAD, 0, "REG_DWORD 0"},
        {TYPED_REG_QWORD, Qword(50), TYPED_READ, 5000, ""},
        {TYPED_REG_QWORD, Qword(UINT64_MAX), TYPED_UNREAD, 0, "REG_QWORD 18446744073709551615"},
        {OS_REG_BINARY, "25", TYPED_UNREAD, 0, "REG_BINARY 32 35"},
        {OS_REG_DWORD, "25", TYPED_UNREAD, 0, "REG_DWORD 32 35"},
        {OS_REG_EXPAND_SZ, "25" + NUL, TYPED_UNREAD, 0, "REG_EXPAND_SZ \"25\""},
        {TYPED_REG_MULTI_SZ, "25" + NUL + NUL, TYPED_UNREAD, 0, "REG_MULTI_SZ \"25\""},
        {OS_REG_NONE, "", TYPED_UNREAD, 0, "REG_NONE"},
    };
    for (const NumberCase &c : cases) {
        SimRegSetValue(KEY, "Number", c.type, c.data);
        TypedReading reading = ReadNumberValue(key, "Number", &PERCENT);
        std::string name = std::to_string(c.type) + " '" + c.data + "'";
        EXPECT_EQ(reading.result, c.result) << name;
        EXPECT_EQ(reading.value, c.value) << name;
        EXPECT_STREQ(reading.shown, c.shown) << name;
        EXPECT_EQ(reading.why[0] != 0, c.result == TYPED_UNREAD) << name;
    }
}

TEST_F(TypedSettingTest, RulesDecideWordsQwordsAndFallbacks)
{
    /* Whole milliseconds up to 60000, a word, no REG_QWORD, 1000 by default. */
    const NumberRule WHOLE = {0, 1, 60000, false, 1000, "exclude"};
    SimRegSetValue(KEY, "Number", OS_REG_SZ, "ExClUdE" + NUL);
    EXPECT_EQ(ReadNumberValue(key, "Number", &WHOLE).result, TYPED_WORD);
    SimRegSetValue(KEY, "Number", OS_REG_SZ, "1.9" + NUL);
    EXPECT_EQ(ReadNumberValue(key, "Number", &WHOLE).value, 1u);
    SimRegSetValue(KEY, "Number", OS_REG_DWORD, Dword(60000));
    EXPECT_EQ(ReadNumberValue(key, "Number", &WHOLE).value, 60000u);
    SimRegSetValue(KEY, "Number", TYPED_REG_QWORD, Qword(5));
    TypedReading qword = ReadNumberValue(key, "Number", &WHOLE);
    EXPECT_EQ(qword.result, TYPED_UNREAD);
    EXPECT_EQ(qword.value, 1000u);
    EXPECT_STREQ(qword.why, "not a type it takes");

    EXPECT_EQ(ReadNumberValue(key, "Missing", &WHOLE).result, TYPED_ABSENT);
    EXPECT_EQ(ReadNumberValue(key, "Missing", &WHOLE).value, 1000u);
    EXPECT_EQ(ReadNumberValue(nullptr, "Number", &WHOLE).value, 1000u);

    SimRegSetValue(KEY, "Number", OS_REG_SZ, std::string(2000, '1') + NUL);
    TypedReading tooLong = ReadNumberValue(key, "Number", &WHOLE);
    EXPECT_EQ(tooLong.result, TYPED_UNREAD);
    EXPECT_EQ(tooLong.value, 1000u);
    EXPECT_STREQ(tooLong.why, "too long");
}

TEST_F(TypedSettingTest, SwitchWordsAndTheSafeSide)
{
    struct Case {
        uint32_t type;
        std::string data;
        TypedResult result;
        const char *shown;
    } cases[] = {
        {OS_REG_SZ, "1" + NUL, TYPED_READ, ""},   {OS_REG_SZ, "TRUE" + NUL, TYPED_READ, ""},
        {OS_REG_SZ, "Yes" + NUL, TYPED_READ, ""}, {OS_REG_SZ, " on " + NUL, TYPED_READ, ""},
        {OS_REG_SZ, "0", TYPED_READ, ""},         {OS_REG_SZ, "False" + NUL, TYPED_READ, ""},
        {OS_REG_SZ, "NO" + NUL, TYPED_READ, ""},  {OS_REG_SZ, "oFF" + NUL, TYPED_READ, ""},
        {OS_REG_DWORD, Dword(1), TYPED_READ, ""}, {OS_REG_DWORD, Dword(0), TYPED_READ, ""},
        {OS_REG_SZ, NUL, TYPED_ABSENT, ""},
        {OS_REG_SZ, "2" + NUL, TYPED_UNREAD, "REG_SZ \"2\""},
        {OS_REG_SZ, "01" + NUL, TYPED_UNREAD, "REG_SZ \"01\""},
        {OS_REG_SZ, "\x11" + NUL, TYPED_UNREAD, "REG_SZ \"?\""},
        {OS_REG_SZ, "truely" + NUL, TYPED_UNREAD, "REG_SZ \"truely\""},
        {OS_REG_DWORD, Dword(2), TYPED_UNREAD, "REG_DWORD 2"},
        {TYPED_REG_QWORD, Qword(1), TYPED_UNREAD, "REG_QWORD 1"},
        {TYPED_REG_MULTI_SZ, "1" + NUL + NUL, TYPED_UNREAD, "REG_MULTI_SZ \"1\""},
        {OS_REG_BINARY, "\x01", TYPED_UNREAD, "REG_BINARY 01"},
    };
    const bool on[] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 0};
    /* Off when absent, on when not understood, and the other way round. */
    const SwitchRule SAFE_ON = {false, true}, SAFE_OFF = {true, false};
    size_t index = 0;
    for (const Case &c : cases) {
        SimRegSetValue(KEY, "Switch", c.type, c.data);
        std::string name = std::to_string(c.type) + " '" + c.data + "'";
        for (const SwitchRule *rule : {&SAFE_ON, &SAFE_OFF}) {
            TypedReading reading = ReadSwitchValue(key, "Switch", rule);
            EXPECT_EQ(reading.result, c.result) << name;
            EXPECT_STREQ(reading.shown, c.shown) << name;
            uint64_t expected = c.result == TYPED_READ     ? on[index]
                                : c.result == TYPED_ABSENT ? rule->absentOn
                                                           : rule->safeOn;
            EXPECT_EQ(reading.value, expected) << name;
        }
        index++;
    }
    EXPECT_EQ(ReadSwitchValue(key, "Missing", &SAFE_OFF).value, 1u);
}

}
