/* The default configuration the installer writes, byte for byte. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

// One zero byte, built by count because a "\0" literal would give an empty string.
const std::string NUL(1, '\0');

// Install checks for open keys and reported events after each run, so the tests below need not.
// ExpectValues compares a key's whole contents.
class DefaultsTest : public SimTest {
protected:
    void Install()
    {
        WriteDefaultConfiguration();
        EXPECT_EQ(SimOpenHandleCount(), 0) << "every key is closed again";
        EXPECT_TRUE(SimEvents().empty()) << "the writer reports nothing";
    }

    /* Every value of the key, in order, is REG_SZ with exactly these bytes. */
    static void ExpectValues(const std::string &path,
                             const std::vector<std::pair<std::string, std::string>> &values)
    {
        SCOPED_TRACE(path);
        // A failed assertion leaves this helper alone; the calling test goes on to its next key.
        ASSERT_TRUE(SimRegKeyExists(path));
        std::vector<std::string> names;
        for (auto &value : values)
            names.push_back(value.first);
        // Comparing the whole list of names makes an extra, a missing, a reordered or a
        // differently spelled value fail.
        EXPECT_EQ(SimRegValueNames(path), names);
        for (auto &value : values) {
            uint32_t type = 0;
            std::string bytes;
            ASSERT_TRUE(SimRegGetValue(path, value.first, &type, &bytes)) << value.first;
            EXPECT_EQ(type, (uint32_t)OS_REG_SZ) << value.first;
            // The comparison includes length and zero bytes, so "15" means two bytes without a
            // terminator, and NUL means one byte, not none.
            EXPECT_EQ(bytes, value.second) << value.first;
        }
    }
};

// Order and letter case matter here, since the names are compared exactly as the registry lists
// them.
const std::vector<std::string> defaultExceptions = {
    "winlogon.exe", "services.exe", "SPOOLSV.EXE", "termsrv.exe",   "svchost.exe",
    "csrss.exe",    "cdmsvc.exe",   "dfssvc.exe",  "llssrv.exe",    "lsass.exe",
    "msdtc.exe",    "mstask.exe",   "pnsvc.exe",   "smss.exe",      "sysdown.exe",
    "System",       "SystemProcess", "winmgmt.exe", "agentsvr.exe",
};

// Pairs each name with a text that is just its terminator, one byte long.
std::vector<std::pair<std::string, std::string>> EmptyTexts(const std::vector<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string &name : names)
        values.push_back({name, NUL});
    return values;
}

TEST_F(DefaultsTest, WritesEveryValueWithItsExactBytes)
{
    Install();
    // The sentence has 54 characters and the eight trailing spaces bring it to 62; they are part
    // of the stored value.
    std::string description = "Monitors and Handles Larkspire Applications CPU usage." +
                              std::string(8, ' ');
    ASSERT_EQ(description.size(), 62u);
    ExpectValues(SERVICE_KEY_PATH, {{"Description", description}});
    /* MaxProcesses is not written: it keeps its built-in default. */
    ExpectValues(PARAMETERS_KEY_PATH, {{"CPUThresholdPct", "15"},
                                       {"MainSampleTime", "30"},
                                       {"ThreadOverloadActionStart", NUL},
                                       {"ThreadOverloadActionStop", NUL}});
    ExpectValues(APPLICATIONS_KEY_PATH, {{"zodedad.exe", "5"}});
    ExpectValues(EXCEPTIONS_KEY_PATH, EmptyTexts(defaultExceptions));
    // An empty list still requires the key to exist, only without values.
    ExpectValues(STATISTICS_KEY_PATH, {});
    ExpectValues(COUNT_KEY_PATH, {});
    ExpectValues(TIME_KEY_PATH, {});
}

// Between two installs, defaults are changed, some under another letter case, and values of the
// user's own are added. The second run must reset the former and leave the latter.
TEST_F(DefaultsTest, InstallingAgainRestoresTheDefaultsAndKeepsEverythingElse)
{
    Install();
    // Registry names ignore case, so this changes the installed value and adds no second one; the
    // first spelling is still expected below.
    SimRegSetText(PARAMETERS_KEY_PATH, "cputhresholdpct", "40");
    SimRegSetText(PARAMETERS_KEY_PATH, "MaxProcesses", "500");
    SimRegSetText(SERVICE_KEY_PATH, "Description", "changed");
    SimRegSetText(APPLICATIONS_KEY_PATH, "notepad.exe", "50");
    SimRegSetText(APPLICATIONS_KEY_PATH, "ZODEDAD.EXE", "70");
    SimRegSetText(EXCEPTIONS_KEY_PATH, "svchost.exe", "junk");
    // Zero bytes long, unlike the one-byte defaults, so it would show if the installer rewrote an
    // entry that is not its own.
    SimRegSetText(EXCEPTIONS_KEY_PATH, "extra.exe", "");
    SimRegSetDword(COUNT_KEY_PATH, "notepad.exe", 3);
    SimRegSetDword(TIME_KEY_PATH, "notepad.exe", 90);

    Install();
    ExpectValues(PARAMETERS_KEY_PATH, {{"CPUThresholdPct", "15"},
                                       {"MainSampleTime", "30"},
                                       {"ThreadOverloadActionStart", NUL},
                                       {"ThreadOverloadActionStop", NUL},
                                       {"MaxProcesses", "500"}});
    // The changed 70 is back to 5 under the installed spelling, while the added 50 stays behind
    // it.
    ExpectValues(APPLICATIONS_KEY_PATH, {{"zodedad.exe", "5"}, {"notepad.exe", "50"}});
    std::vector<std::pair<std::string, std::string>> exceptions = EmptyTexts(defaultExceptions);
    exceptions.push_back({"extra.exe", ""});
    ExpectValues(EXCEPTIONS_KEY_PATH, exceptions);
    std::string bytes;
    ASSERT_TRUE(SimRegGetValue(SERVICE_KEY_PATH, "Description", nullptr, &bytes));
    EXPECT_EQ(bytes.size(), 62u);
    ASSERT_TRUE(SimRegGetValue(COUNT_KEY_PATH, "notepad.exe", nullptr, &bytes));
    // The length is given because the bytes contain zeros: 3 as a little-endian DWORD is 03 00 00
    // 00, and 90 below is 5a 00 00 00.
    EXPECT_EQ(bytes, std::string("\x03\0\0\0", 4));
    ASSERT_TRUE(SimRegGetValue(TIME_KEY_PATH, "notepad.exe", nullptr, &bytes));
    EXPECT_EQ(bytes, std::string("\x5a\0\0\0", 4));
}

TEST_F(DefaultsTest, KeyThatCannotBeMadeIsSkippedWithItsValues)
{
    // Two different refusals: this key cannot be made at all, while the service key exists but may
    // not have values set.
    SimRegRefuseCreate(APPLICATIONS_KEY_PATH);
    SimRegCreateKey(SERVICE_KEY_PATH);
    SimRegRefuseAccess(SERVICE_KEY_PATH, OS_KEY_SET_VALUE);
    Install();
    EXPECT_FALSE(SimRegKeyExists(APPLICATIONS_KEY_PATH));
    EXPECT_TRUE(SimRegValueNames(SERVICE_KEY_PATH).empty());
    /* The steps after a skipped one still run. */
    ExpectValues(EXCEPTIONS_KEY_PATH, EmptyTexts(defaultExceptions));
    // This key is made although both refusals came first, so neither ended the run.
    EXPECT_TRUE(SimRegKeyExists(TIME_KEY_PATH));
}

TEST_F(DefaultsTest, WithoutTheRightToCreateKeysNothingIsWritten)
{
    // Refusing the topmost key also blocks the paths beneath it, as none of them can be made
    // without it.
    SimRegRefuseCreate("SYSTEM");
    Install();
    EXPECT_FALSE(SimRegKeyExists("SYSTEM"));
    // Counts calls, not results: no write was even tried on a key that could not be had.
    EXPECT_EQ(SimCallCount(SIM_OP_REG_SET_VALUE), 0u);
}

} // namespace
