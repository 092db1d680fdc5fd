/* The exclusion list, loaded from the Exceptions key into the atom table. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

// Each test arranges the Exceptions key in the simulated registry, calls Load and then looks at
// the atom table, either as the whole list from SimAtomNames or name by name through IsExcluded.
class ExclusionsTest : public SimTest {
protected:
    // Hands back the result of LoadExclusions so that a test can expect success or failure, and
    // checks for both outcomes that no handle stays open and no event is logged.
    bool Load()
    {
        bool loaded = LoadExclusions();
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_TRUE(SimEvents().empty());
        return loaded;
    }
};

// Compared as a whole vector, so the order counts as well as the names.
const std::vector<std::string> fixedNames = {"[System Process]", "cobaltreed.exe"};

TEST_F(ExclusionsTest, EmptyKeyGivesTheTwoFixedNames)
{
    SimRegCreateKey(EXCEPTIONS_KEY_PATH);
    EXPECT_TRUE(Load());
    EXPECT_EQ(SimAtomNames(), fixedNames);
}

TEST_F(ExclusionsTest, UnreadableKeyAddsNothing)
{
    // The key has not been created here. Below it exists and holds a value but refuses the query
    // right. In both cases not even the two fixed names are added.
    EXPECT_FALSE(Load());
    EXPECT_TRUE(SimAtomNames().empty());

    SimRegSetText(EXCEPTIONS_KEY_PATH, "notepad.exe", "");
    SimRegRefuseAccess(EXCEPTIONS_KEY_PATH, OS_KEY_QUERY_VALUE);
    EXPECT_FALSE(Load());
    EXPECT_TRUE(SimAtomNames().empty());
}

TEST_F(ExclusionsTest, InstallDefaultsExcludeInAnyLetterCase)
{
    WriteDefaultConfiguration();
    EXPECT_TRUE(Load());
    EXPECT_TRUE(Load()) << "loading again changes nothing visible";
    // Counted after the second load, so a name listed twice by reloading would show here.
    EXPECT_EQ(SimAtomNames().size(), 21u);
    struct Case {
        const char *image;
        bool excluded;
    } cases[] = {
        {"spoolsv.exe", true},   {"SPOOLSV.EXE", true},     {"Winlogon.Exe", true},
        {"agentsvr.exe", true},  {"[System Process]", true}, {"[system process]", true},
        {"SystemProcess", true}, {"System", true},          {"COBALTREED.EXE", true},
        {"notepad.exe", false},  {"svchost", false},        {"svchost.exe ", false},
    };
    // Letter case is ignored but the rest of the name must match in full: "svchost" lacks the
    // extension and "svchost.exe " has a trailing space, so neither is excluded.
    for (const Case &c : cases)
        EXPECT_EQ(IsExcluded(c.image), c.excluded) << c.image;
}

TEST_F(ExclusionsTest, ValuesOfAnyTypeOrDataExclude)
{
    // A DWORD of 0 does not switch the entry off: the value's name excludes, whatever its data.
    SimRegSetDword(EXCEPTIONS_KEY_PATH, "dword.exe", 0);
    SimRegSetValue(EXCEPTIONS_KEY_PATH, "nodata.exe", OS_REG_NONE, "");
    SimRegSetValue(EXCEPTIONS_KEY_PATH, "binary.exe", OS_REG_BINARY, std::string(300, '\1'));
    SimRegSetText(EXCEPTIONS_KEY_PATH, "text.exe", "anything at all");
    EXPECT_TRUE(Load());
    for (const char *image : {"dword.exe", "nodata.exe", "binary.exe", "text.exe"})
        EXPECT_TRUE(IsExcluded(image)) << image;
}

/* A name that does not fit the buffer matches no image the monitor compares;
 * the names after it, system processes among them, must still be excluded. */
TEST_F(ExclusionsTest, NameTooLongForTheBufferIsSkipped)
{
    // 63 characters and a terminator make 64 bytes, the longest name that still excludes; 64
    // characters is the first length that is skipped.
    std::string longest(63, 'a'), tooLong(64, 'b'), muchTooLong(70, 'c');
    SimRegSetText(EXCEPTIONS_KEY_PATH, "first.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, longest, "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, tooLong, "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "later.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, muchTooLong, "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "svchost.exe", "");
    EXPECT_TRUE(Load());
    EXPECT_TRUE(IsExcluded("first.exe"));
    EXPECT_TRUE(IsExcluded(longest.c_str()));
    EXPECT_FALSE(IsExcluded(tooLong.c_str()));
    EXPECT_FALSE(IsExcluded(muchTooLong.c_str()));
    EXPECT_TRUE(IsExcluded("later.exe"));
    EXPECT_TRUE(IsExcluded("svchost.exe"));
    EXPECT_TRUE(IsExcluded("cobaltreed.exe"));
    EXPECT_TRUE(IsExcluded("[System Process]"));
}

} // namespace
