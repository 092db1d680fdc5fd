/*
 * The service process's own local atom table and environment block.
 *
 * Both compare names without regard to letter case and keep the spelling
 * they were first given, as Windows does.
 */
#include "platform/sim/sim_machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

static std::string Folded(const char *name)
{
    std::string folded(name);
    for (char &c : folded)
        c = (char)toupper((unsigned char)c);
    return folded;
}

/* ---- Atoms ---------------------------------------------------------------------- */

/* String atoms take the values from 0xC000 up; below are integer atoms. */
static const uint32_t firstStringAtom = 0xC000;
static const size_t atomSlots = 0x10000 - firstStringAtom;
static const size_t maximumAtomName = 255;

struct AtomEntry {
    std::string name;
    uint32_t references;
};

/* Index i holds the atom 0xC000 + i; a free slot has no references. */
static std::vector<AtomEntry> atoms;

static int FindSlot(const char *name)
{
    std::string folded = Folded(name);
    for (size_t i = 0; i < atoms.size(); i++)
        if (atoms[i].references > 0 && Folded(atoms[i].name.c_str()) == folded)
            return (int)i;
    return -1;
}

static bool ValidAtomName(const char *name)
{
    if (!name || !*name || strlen(name) > maximumAtomName) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

uint16_t OsAddAtom(const char *name)
{
    if (SimEnter(SIM_OP_ADD_ATOM))
        return 0;
    if (!ValidAtomName(name))
        return 0;
    int slot = FindSlot(name);
    if (slot >= 0) {
        atoms[(size_t)slot].references++;
        return (uint16_t)(firstStringAtom + (uint32_t)slot);
    }
    size_t free = 0;
    while (free < atoms.size() && atoms[free].references > 0)
        free++;
    if (free == atomSlots) {
        OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (free == atoms.size())
        atoms.push_back({});
    atoms[free] = {name, 1};
    return (uint16_t)(firstStringAtom + free);
}

uint16_t OsFindAtom(const char *name)
{
    if (SimEnter(SIM_OP_FIND_ATOM))
        return 0;
    if (!ValidAtomName(name))
        return 0;
    int slot = FindSlot(name);
    if (slot < 0) {
        OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return (uint16_t)(firstStringAtom + (uint32_t)slot);
}

uint16_t OsDeleteAtom(uint16_t atom)
{
    if (SimEnter(SIM_OP_DELETE_ATOM))
        return atom;
    /* Integer atoms, 0 included, are not in the table: deleting one does nothing. */
    if (atom < firstStringAtom)
        return 0;
    size_t slot = atom - firstStringAtom;
    if (slot >= atoms.size() || atoms[slot].references == 0) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return atom;
    }
    atoms[slot].references--;
    return 0;
}

std::vector<std::string> SimAtomNames()
{
    std::vector<std::string> names;
    for (auto &entry : atoms)
        if (entry.references > 0)
            names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

/* ---- Environment ------------------------------------------------------------------ */

struct Variable {
    std::string name;
    std::string value;
};

/* Keyed by the folded name, so iteration gives the block's sorted order. */
static std::map<std::string, Variable> environment;
static const size_t maximumValue = 32767;

uint32_t OsGetEnvironmentVariable(const char *name, char *buffer, uint32_t size)
{
    if (SimEnter(SIM_OP_GET_ENVIRONMENT))
        return 0;
    if (!name) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto found = environment.find(Folded(name));
    if (found == environment.end()) {
        OsSetLastError(SIM_ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::string &value = found->second.value;
    if (value.size() >= size)
        return (uint32_t)value.size() + 1;
    memcpy(buffer, value.c_str(), value.size() + 1);
    /* An empty value also returns 0: the last error tells it from an absent one. */
    if (value.empty())
        OsSetLastError(OS_ERROR_SUCCESS);
    return (uint32_t)value.size();
}

int OsSetEnvironmentVariable(const char *name, const char *value)
{
    if (SimEnter(SIM_OP_SET_ENVIRONMENT))
        return 0;
    /* A name may begin with '=' (the drive variables) but hold none after that. */
    if (!name || !*name || strchr(name + 1, '=') || (value && strlen(value) > maximumValue)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string key = Folded(name);
    if (!value) {
        environment.erase(key);
        return 1;
    }
    auto found = environment.find(key);
    if (found != environment.end())
        found->second.value = value;
    else
        environment[key] = {name, value};
    return 1;
}

std::vector<std::string> SimEnvironment()
{
    std::vector<std::string> lines;
    for (auto &entry : environment)
        lines.push_back(entry.second.name + "=" + entry.second.value);
    return lines;
}

void SimMachineLocalReset()
{
    atoms.clear();
    environment.clear();
}
