/* The seam's calls for the administrators' view, checked the same way on
 * both backends: by a native test on the simulation and by a Wine probe on
 * the Win32 backend. */
#ifndef LARKSPIRE_ADMIN_VIEW_CONTRACT_H
#define LARKSPIRE_ADMIN_VIEW_CONTRACT_H

typedef void (*ContractCheck)(bool holds, const char *what);

/* Runs every check under HKLM\SOFTWARE\LarkspireContractProbe, which it
 * leaves deleted. */
void CheckAdminViewContract(ContractCheck check);

#endif
