/* The images a session cannot live without: never held under fine control
 * when they are the system's own, held like any other elsewhere. */
#include "tests/native/throttle/throttle_fixture.h"

namespace {

class SessionEssentialsTest : public ThrottleTest {
protected:
    const char *fine = "1";

    void Install() override { SetText(PARAMETERS_KEY_PATH, "FineControl", fine); }
};

TEST_F(SessionEssentialsTest, TheSystemsOwnCopiesAreNeverHeldUnderFineControl)
{
    const struct {
        const char *name;
        const char *image;
        const char *path;         /* null: the path cannot be read */
        bool classic;
        bool held;
    } cases[] = {
        {"dwm.exe in System32", "dwm.exe", "C:\\Windows\\System32\\dwm.exe", false, false},
        {"any letter case", "DWM.EXE", "c:\\windows\\SYSTEM32\\DWM.EXE", false, false},
        {"csrss.exe in the Windows folder", "csrss.exe", "C:\\Windows\\csrss.exe", false, false},
        {"conhost.exe in SysWOW64", "conhost.exe", "C:\\Windows\\SysWOW64\\conhost.exe", false,
         false},
        {"a path that cannot be read", "winlogon.exe", nullptr, false, false},
        {"a dwm.exe of its own", "dwm.exe", "C:\\Games\\dwm.exe", false, true},
        {"below System32, not in it", "dwm.exe", "C:\\Windows\\System32\\en-US\\dwm.exe", false,
         true},
        {"another image of System32", "notepad.exe", "C:\\Windows\\System32\\notepad.exe", false,
         true},
        {"the classic controller", "dwm.exe", "C:\\Windows\\System32\\dwm.exe", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fine = c.classic ? "0" : "1";
        RestartMachine(1);
        SimAddProcess(40, c.image, "alice", "DESK");
        SimAddThread(40, 44, 1000);
        if (c.path)
            SimSetProcessImagePath(40, c.path);
        else
            SimArmFailureIn(SimOnProcess(40), SIM_OP_QUERY_PROCESS_IMAGE_PATH, 1,
                            OS_ERROR_ACCESS_DENIED);
        OsSleep(1000);
        OverloadedProcess process = {ProcessEntry(40, c.image), 500, UNKNOWN_SESSION_ID};
        if (c.classic)
            DetectRunawayThreads(&process, 1);
        else
            FineDetectRunawayThreads(&process, 1);
        EXPECT_EQ(LiveThrottleCount(), c.held ? 1 : 0);
    }
}

} // namespace
