/* The administrators' view calls of the Win32 backend under Wine, with
 * the checks the simulation's test runs (tests/contract). Exits 0 when
 * every check holds. */
#include "tests/contract/admin_view_contract.h"

#include <stdio.h>

static int Failures;

static void Report(bool holds, const char *what)
{
    printf("%s: %s\n", holds ? "ok" : "FAILED", what);
    if (!holds) Failures++;
}

int main(void)
{
    CheckAdminViewContract(Report);
    printf("%d failures\n", Failures);
    return Failures ? 1 : 0;
}
