/* The service's own guarded helper on the real platform: a region that
 * writes through a null pointer is cut short, RunGuarded returns 0 and the
 * region's event ("ProcessList Exception", 1320) is written. The Wine test
 * reads the event from this program's trace output. */
#include "service/service.h"

#include <stdio.h>

static int *volatile NullTarget = NULL;

static void WriteNull(void *reached)
{
    *(volatile int *)reached = 1;
    *NullTarget = 1;
    *(volatile int *)reached = 2;
}

int main(void)
{
    volatile int reached = 0;
    int result = RunGuarded(WriteNull, (void *)&reached, EV_PROCESS_LIST_EXCEPTION);
    printf("RunGuarded returned %d, region reached step %d\n", result, reached);
    return result == 0 && reached == 1 ? 0 : 1;
}
