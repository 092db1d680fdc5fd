/* The process query's files share the simulated code page. */
#ifndef LARKSPIRE_SIM_PROCESS_LIST_H
#define LARKSPIRE_SIM_PROCESS_LIST_H

#include "platform/sim/sim_machine.h"

#include <string>

/* A test's UTF-8 image name as the system holds it; bytes that are no
 * UTF-8 become U+FFFD. */
std::u16string SimWideImageName(const std::string &utf8);
/* WideCharToMultiByte(CP_ACP, 0, ...) in the simulated code page. */
std::string SimAnsiFromWide(const std::u16string &wide);

#endif
