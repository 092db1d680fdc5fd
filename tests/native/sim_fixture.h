/* The fixture every test on the simulated machine starts from. */
#ifndef LARKSPIRE_TEST_SIM_FIXTURE_H
#define LARKSPIRE_TEST_SIM_FIXTURE_H

#include "platform/sim/sim.h"
#include "service/service.h"
#include "tests/native/thread_roles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>


class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimReset();
        NameThreadRoles();
        ResetServiceHostState();
    }
    void TearDown() override { SimShutdown(); }
};

/* Faults aimed at the calls of the test's own thread: those of the
 * product's functions it calls directly. */
inline SimFaultScope InTestThread() { return SimInRole(SIM_ROLE_MAIN); }

/* The entries written with this id, in order. */
inline std::vector<SimEventRecord> EventsWithId(uint32_t id)
{
    std::vector<SimEventRecord> found;
    for (const SimEventRecord &entry : SimEvents())
        if (entry.id == id)
            found.push_back(entry);
    return found;
}

/* An entry as Event Viewer shows it: its one string, or, for an entry with
 * fields, its catalogue text with each conversion replaced by the next
 * field (as the message table's %1, %2, ... are). */
inline std::string ShownEventText(const SimEventRecord &entry)
{
    if (entry.id < FIELD_EVENTS_FROM)
        return entry.strings.empty() ? "" : entry.strings[0];
    const char *format = nullptr;
    for (const EventDefinition &definition : EventCatalogue)
        if (definition.id == entry.id)
            format = definition.text;
    if (!format)
        return "";
    std::string text;
    size_t next = 0;
    for (const char *at = format; *at; at++) {
        if (*at != '%') {
            text += *at;
            continue;
        }
        at++;
        if (*at == '%') {
            text += '%';
            continue;
        }
        while (*at && !isalpha((unsigned char)*at))
            at++;
        if (!*at)
            break;
        text += next < entry.strings.size() ? entry.strings[next] : "<missing>";
        next++;
    }
    if (next != entry.strings.size())
        text += " <" + std::to_string(entry.strings.size()) + " fields>";
    return text;
}

/* Every entry as shown, in order. */
inline std::vector<std::string> EventTexts()
{
    std::vector<std::string> texts;
    for (const SimEventRecord &entry : SimEvents())
        texts.push_back(ShownEventText(entry));
    return texts;
}

#endif
