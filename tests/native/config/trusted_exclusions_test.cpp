/* Exclusions by full path, and bare names narrowed to the Windows folders
 * by TrustedExclusions. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

const std::string NUL(1, '\0');

class TrustedExclusionsTest : public SimTest {
protected:
    uint32_t nextProcessId = 4000;

    void Load(bool trusted, bool fine = true)
    {
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" + NUL : "0" + NUL);
        SimRegSetText(PARAMETERS_KEY_PATH, "TrustedExclusions", trusted ? "1" + NUL : "0" + NUL);
        ASSERT_EQ(LoadSettings(), 0);
        ASSERT_TRUE(LoadExclusions());
    }

    /* A live process of that image at that path ("" for one that refuses
     * to be asked). */
    OsProcessEntry Process(const char *image, const std::string &path)
    {
        OsProcessEntry entry;
        memset(&entry, 0, sizeof entry);
        entry.th32ProcessID = nextProcessId++;
        strncpy(entry.szExeFile, image, sizeof entry.szExeFile - 1);
        SimAddProcess(entry.th32ProcessID, image, "eve", "DESK");
        if (path.empty())
            SimRefuseOpenProcess(entry.th32ProcessID, true);
        else
            SimSetProcessImagePath(entry.th32ProcessID, path);
        return entry;
    }
};

TEST_F(TrustedExclusionsTest, PathsMatchExactlyAndBareNamesOnlyInTheWindowsFoldersWhenTrusted)
{
    SimRegSetText(EXCEPTIONS_KEY_PATH, "csrss.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "C:\\Program Files\\Vendor\\agent.exe", "");
    struct Case {
        const char *image;
        const char *path;
        bool excludedUntrusted, excludedTrusted;
    } cases[] = {
        {"csrss.exe", "C:\\Windows\\System32\\csrss.exe", true, true},
        {"CSRSS.EXE", "c:\\windows\\system32\\CSRSS.EXE", true, true},
        {"csrss.exe", "C:\\Windows\\csrss.exe", true, true},
        {"csrss.exe", "C:\\Windows\\SysWOW64\\csrss.exe", true, true},
        /* Subfolders users may write to, and a folder of one's own. */
        {"csrss.exe", "C:\\Windows\\Temp\\csrss.exe", true, false},
        {"csrss.exe", "C:\\Windows\\System32\\Tasks\\csrss.exe", true, false},
        {"csrss.exe", "C:\\Users\\eve\\csrss.exe", true, false},
        {"csrss.exe", "C:\\Windows2\\csrss.exe", true, false},
        /* A path that can't be read: the bare name, as ever. */
        {"csrss.exe", "", true, true},
        /* A full-path entry, in any letter case, and nowhere else. */
        {"agent.exe", "C:\\Program Files\\Vendor\\agent.exe", true, true},
        {"AGENT.EXE", "c:\\program files\\vendor\\AGENT.EXE", true, true},
        {"agent.exe", "C:\\Users\\eve\\agent.exe", false, false},
        {"agent.exe", "", false, false},
        {"notepad.exe", "C:\\Windows\\notepad.exe", false, false},
    };
    for (bool trusted : {false, true}) {
        Load(trusted);
        for (const Case &c : cases) {
            OsProcessEntry entry = Process(c.image, c.path);
            EXPECT_EQ(IsProcessExcluded(&entry), trusted ? c.excludedTrusted : c.excludedUntrusted)
                << c.image << " at " << c.path << (trusted ? ", trusted" : "");
        }
    }
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(TrustedExclusionsTest, APathIsReadOnceWhileItsProcessLivesAndNotAtAllWithoutNeed)
{
    SimRegSetText(EXCEPTIONS_KEY_PATH, "csrss.exe", "");
    Load(true);
    OsProcessEntry fake = Process("csrss.exe", "C:\\Users\\eve\\csrss.exe");
    OsProcessEntry other = Process("notepad.exe", "C:\\Windows\\notepad.exe");
    uint64_t queries = SimCallCount(SIM_OP_QUERY_PROCESS_IMAGE_PATH);
    for (int walk = 0; walk < 5; walk++) {
        BeginExclusionWalk();
        EXPECT_FALSE(IsProcessExcluded(&fake));
        EXPECT_FALSE(IsProcessExcluded(&other));
    }
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_PROCESS_IMAGE_PATH) - queries, 1u)
        << "once, for the one whose name an entry matches";

    /* Its id used again, after walks that no longer met it, by the real one. */
    SimEndProcess(fake.th32ProcessID);
    BeginExclusionWalk();
    BeginExclusionWalk();
    BeginExclusionWalk();
    SimAddProcess(fake.th32ProcessID, "csrss.exe", "SYSTEM", "NT AUTHORITY");
    SimSetProcessImagePath(fake.th32ProcessID, "C:\\Windows\\System32\\csrss.exe");
    EXPECT_TRUE(IsProcessExcluded(&fake));
}

TEST_F(TrustedExclusionsTest, TheStartNamesEveryBareNameItNarrows)
{
    SimRegSetText(EXCEPTIONS_KEY_PATH, "csrss.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "lsass.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "C:\\Tools\\agent.exe", "");
    char text[256];
    Load(false);
    EXPECT_EQ(FormatNarrowedExclusions(text, sizeof text), 0u);
    Load(true);
    EXPECT_GT(FormatNarrowedExclusions(text, sizeof text), 0u);
    EXPECT_STREQ(text, "csrss.exe, lsass.exe, cobaltreed.exe");
}

/* A read that fails is matched by name, as a process that refuses to be
 * asked, and so is every path where no system folder can be read. */
TEST_F(TrustedExclusionsTest, AFailedReadFallsBackToTheBareName)
{
    SimRegSetText(EXCEPTIONS_KEY_PATH, "csrss.exe", "");
    Load(true);
    OsProcessEntry fake = Process("csrss.exe", "C:\\Users\\eve\\csrss.exe");
    SimArmFailure(SIM_OP_QUERY_PROCESS_IMAGE_PATH, 1, OS_ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsProcessExcluded(&fake));
    OsProcessEntry second = Process("csrss.exe", "C:\\Users\\eve\\csrss.exe");
    for (int folder = 1; folder <= 3; folder++)
        SimArmFailure(SIM_OP_GET_SYSTEM_FOLDER, folder, OS_ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsProcessExcluded(&second));
}

} // namespace

namespace {

TEST(WildcardsTest, StarAndQuestionMarkInAnyLetterCase)
{
    const struct {
        const char *pattern, *text;
        bool matches;
    } cases[] = {
        {"build*.exe", "build.exe", true},      {"build*.exe", "BUILD42.EXE", true},
        {"build*.exe", "rebuild.exe", false},   {"build?.exe", "build7.exe", true},
        {"build?.exe", "build.exe", false},     {"*", "", true},
        {"*.exe", "a.exe.txt", false},          {"*a*b", "xxaxxbxb", true},
        {"C:\\Program Files\\Vendor\\*", "c:\\program files\\vendor\\sub\\tool.exe", true},
        {"C:\\Program Files\\Vendor\\*", "C:\\Program Files\\Vendor2\\tool.exe", false},
        {"a.exe", "a.exe", true},               {"a.exe", "a.ex", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WildcardMatches(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

} // namespace

namespace {

class SpecificEntriesTest : public TrustedExclusionsTest {};

TEST_F(SpecificEntriesTest, PatternsInExceptionsUnderFineRulesAndNothingButNamesUnderClassic)
{
    SimRegSetText(EXCEPTIONS_KEY_PATH, "build*.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "C:\\Program Files\\Vendor\\*", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "C:\\Tools\\agent.exe", "");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "csrss.exe", "");
    struct Case {
        const char *image, *path;
        bool fine, trusted, excluded;
    } cases[] = {
        {"build42.exe", "C:\\Users\\eve\\build42.exe", true, false, true},
        {"build42.exe", "C:\\Users\\eve\\build42.exe", true, true, false},   /* narrowed */
        {"build42.exe", "C:\\Windows\\System32\\build42.exe", true, true, true},
        {"tool.exe", "C:\\Program Files\\Vendor\\bin\\tool.exe", true, true, true},
        {"tool.exe", "C:\\Program Files\\Other\\tool.exe", true, true, false},
        {"agent.exe", "C:\\Tools\\agent.exe", true, false, true},
        /* The classic controller: names alone, as ever; TrustedExclusions still narrows. */
        {"agent.exe", "C:\\Tools\\agent.exe", false, false, false},
        {"build42.exe", "C:\\Users\\eve\\build42.exe", false, false, false},
        {"csrss.exe", "C:\\Users\\eve\\csrss.exe", false, false, true},
        {"csrss.exe", "C:\\Users\\eve\\csrss.exe", false, true, false},
    };
    for (const Case &c : cases) {
        Load(c.trusted, c.fine);
        OsProcessEntry entry = Process(c.image, c.path);
        EXPECT_EQ(IsProcessExcluded(&entry), c.excluded)
            << c.image << " at " << c.path << (c.fine ? ", fine" : ", classic")
            << (c.trusted ? ", trusted" : "");
    }
}

TEST_F(SpecificEntriesTest, InApplicationsTheMostSpecificEntryWins)
{
    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "15" + NUL);
    SimRegSetText(APPLICATIONS_KEY_PATH, "report.exe", "10" + NUL);
    SimRegSetText(APPLICATIONS_KEY_PATH, "rep*.exe", "20" + NUL);
    SimRegSetText(APPLICATIONS_KEY_PATH, "report*.exe", "30" + NUL);
    SimRegSetText(APPLICATIONS_KEY_PATH, "C:\\Apps\\report.exe", "40" + NUL);
    SimRegSetText(APPLICATIONS_KEY_PATH, "C:\\Apps\\*", "50" + NUL);
    SimRegCreateKey(EXCEPTIONS_KEY_PATH);
    Load(false);
    struct Case {
        const char *image, *path;
        uint32_t thresholdHundredths;
    } cases[] = {
        {"report.exe", "C:\\Apps\\report.exe", 4000},   /* a full path first */
        {"report.exe", "C:\\Other\\report.exe", 3000},  /* then the longest pattern */
        {"report.exe", "", 3000},                      /* no path: patterns of names */
        {"other.exe", "C:\\Apps\\other.exe", 5000},
        {"repx.exe", "C:\\Other\\repx.exe", 2000},
        {"plain.exe", "C:\\Other\\plain.exe", 1500},   /* no entry: the base */
    };
    ApplicationEntries entries;
    ReadApplicationEntries(&entries);
    for (const Case &c : cases) {
        OsProcessEntry entry = Process(c.image, c.path);
        uint32_t threshold = 0;
        GetProcessThresholdHundredths(&entries, &entry, &threshold);
        EXPECT_EQ(threshold, c.thresholdHundredths) << c.image << " at " << c.path;
    }
    ReleaseApplicationEntries(&entries);
    EXPECT_TRUE(SimEvents().empty());
}

} // namespace
