/* The seam's process list on the Win32 backend under Wine, with the checks
 * the simulation's test runs (tests/contract):
 *   process_query_probe.exe [EXPECTED-IMAGE...]
 * Each argument, in this program's ANSI code page, must be listed as an
 * image name. Exits 0 when every check holds. */
#include "tests/contract/process_query_contract.h"

#include <stdio.h>

static int Failures;

static void Report(bool holds, const char *what)
{
    printf("%s: %s\n", holds ? "ok" : "FAILED", what);
    if (!holds) Failures++;
}

int main(int argc, char **argv)
{
    CheckProcessQueryContract(Report, argv + 1, argc - 1);
    printf("%d failures\n", Failures);
    return Failures ? 1 : 0;
}
