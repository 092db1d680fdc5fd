/* The cheapest idle process for the scan benchmarks: one thread that only
 * sleeps, no C runtime, KERNEL32 its only import. */
#include <windows.h>

extern "C" void IdleEntry(void)
{
    for (;;) Sleep(INFINITE);
}
