/* The seam's process list, checked the same way on both backends: by a
 * native test on the simulation and by a Wine probe on the Win32 backend. */
#ifndef LARKSPIRE_PROCESS_QUERY_CONTRACT_H
#define LARKSPIRE_PROCESS_QUERY_CONTRACT_H

typedef void (*ContractCheck)(bool holds, const char *what);

/* Queries the list as the fine scan does and checks it against a Toolhelp
 * snapshot taken next to it: the same processes under the same names and
 * thread counts. Each of expectedNames (count of them) must be listed as
 * an image name. */
void CheckProcessQueryContract(ContractCheck check, const char *const *expectedNames,
                               int expectedCount);

#endif
