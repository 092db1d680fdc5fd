/* The program entry: version check, the console options, or the service. */
#include "config/config.h"
#include "release/release.h"
#include "service/service.h"

#include <cstdio>

// Picks the role this executable plays from its first argument: a console command, the warden, or
// the service when no option matches. An unrecognised option, or a warden option without exactly
// one argument after it, falls through to the service key check and the dispatcher. Only the typed
// text is folded to lower case, so the words it is compared with have to be lower case already.
static bool SameWordIgnoringCase(const char *text, const char *word)
{
    for (; *text && *word; text++, word++) {
        char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != *word)
            return false;
    }
    // The loop stops at the shorter string, so both must have ended here: "inst" does not match
    // "install".
    return *text == 0 && *word == 0;
}

void PrintUsage(void)
{
    printf("%s -install     to install the service\n", SERVICE_DISPLAY_NAME);
    printf("%s -remove      to remove the service\n", SERVICE_DISPLAY_NAME);
    OsExitProcess(1);
}

bool ServiceKeyExists(void)
{
    OsKey key;
    if (OsRegOpenKeyEx(SERVICE_KEY_PATH, OS_KEY_ALL_ACCESS, &key) != OS_ERROR_SUCCESS)
        return false;
    OsRegCloseKey(key);
    return true;
}

int ProgramMain(int argc, char **argv)
{
    if ((OsGetVersion() & 0xFF) < 5) {
        LogCatalogueEvent(EV_INCORRECT_VERSION);
        return 1;
    }

    if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
        const char *option = argv[1] + 1;
        if (SameWordIgnoringCase(option, "install")) {
            InstallService();
            return 0;
        }
        if (SameWordIgnoringCase(option, "remove")) {
            RemoveService();
            return 0;
        }
        if (SameWordIgnoringCase(option, "status"))
            return RunStatusCommand(argc - 2, argv + 2);
        if (SameWordIgnoringCase(option, "help")) {
            PrintHelp();
            return 0;
        }
        if (SameWordIgnoringCase(option, "version")) {
            PrintVersion();
            return 0;
        }
        /* The service starts this role itself; it is not for people. */
        if (SameWordIgnoringCase(option, "warden") && argc == 3)
            return WardenMain(argv[2]);
        if (SameWordIgnoringCase(option, "?"))
            PrintUsage();
    }

    if (!ServiceKeyExists())
        PrintUsage();
    if (!OsStartServiceCtrlDispatcher(SERVICE_NAME, ServiceMain))
        LogCatalogueEvent(EV_DISPATCHER_FAILED);
    return 1;
}
