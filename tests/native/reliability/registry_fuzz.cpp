/*
 * libFuzzer target for the registry reading and number rules (built by
 * scripts/fuzz.sh with clang). Each input picks one of five operations and
 * fills a fresh simulated registry from the rest of its bytes:
 *
 *   0  ReadTextValue over a value of any type, data and buffer size
 *   1  ParseSettingNumber over any text
 *   2  LoadSettings over a Parameters key filled from the input
 *   3  GetApplicationThreshold over an Applications key filled from the input
 *   4  CountThrottleEvent and AddThrottleTime over a stored total of any form
 *
 * Besides the sanitizers' checks, every operation's result is held against
 * a model of the rule written here from its description, and against the
 * invariants the rest of the service relies on: a base threshold of 3 to
 * 100, a sampling period of at least 10 s (or its 32-bit wrap), action
 * texts terminated within their 1024 bytes, application thresholds of 1 to
 * 100. A broken check aborts with the input's story on stderr.
 *
 * With LARKSPIRE_FUZZ_REPORT set, the target counts what the inputs it ran
 * exercised and prints it at exit (scripts/fuzz.sh replays the corpus so).
 */
#include "config/config.h"
#include "platform/sim/sim.h"
#include "service/service.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Broken(const char *what, const std::string &detail)
{
    fprintf(stderr, "registry_fuzz: %s\n  %s\n", what, detail.c_str());
    abort();
}

#define CHECK(condition, detail)                                                           \
    do {                                                                                   \
        if (!(condition))                                                                  \
            Broken("check failed: " #condition, detail);                                   \
    } while (0)

std::string Printable(const std::string &bytes)
{
    std::string text;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += (char)c;
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return "\"" + text + "\"";
}

/* ---- What the inputs exercised, for the report ---------------------------- */

enum Tally {
    TALLY_TEXT_INPUTS, TALLY_TEXT_PRESENT, TALLY_TEXT_ABSENT, TALLY_TEXT_TOO_LONG,
    TALLY_TEXT_SHORT, TALLY_TEXT_FULL_WITHOUT_NUL,
    TALLY_NUMBER_INPUTS, TALLY_NUMBER_WRAPPED, TALLY_NUMBER_NEGATIVE,
    TALLY_SETTINGS_INPUTS, TALLY_SETTINGS_NO_KEY, TALLY_EVENT_1203, TALLY_EVENT_1202,
    TALLY_SAMPLE_TOO_LONG, TALLY_ACTION_TAKEN, TALLY_ACTION_1023,
    TALLY_THRESHOLD_INPUTS, TALLY_THRESHOLD_NO_KEY, TALLY_THRESHOLD_ENTRY, TALLY_EVENT_1204,
    TALLY_STATISTICS_INPUTS, TALLY_STATISTICS_ADDED, TALLY_STATISTICS_FRESH,
    TALLY_COUNT
};
const char *const TALLY_NAMES[TALLY_COUNT] = {
    "ReadTextValue inputs", "  text present", "  absent", "  absent: data larger than the buffer",
    "  absent: fewer than 2 bytes", "  absent: buffer filled without a NUL",
    "ParseSettingNumber inputs", "  beyond 32 bits (wrapped)", "  negative",
    "LoadSettings inputs", "  without a Parameters key", "  event 1203 (base threshold out of range)",
    "  event 1202 (sampling period too low)", "  sampling period past 2^32 ms (set to 30 s)",
    "  action text taken", "  action text of 1023 characters",
    "GetApplicationThreshold inputs", "  without an Applications key", "  entry in force",
    "  event 1204 (entry out of range)",
    "statistics inputs", "  added to a stored total", "  fresh total",
};
uint64_t tallies[TALLY_COUNT];
bool reporting;
bool counting;                      /* false for an input seen before */
std::set<std::string> seenInputs;

void Count(Tally tally)
{
    if (counting)
        tallies[tally]++;
}

void PrintReport()
{
    printf("what the %zu distinct inputs run exercised:\n", seenInputs.size());
    for (int i = 0; i < TALLY_COUNT; i++)
        printf("  %-50s %llu\n", TALLY_NAMES[i], (unsigned long long)tallies[i]);
}

/* ---- Models of the rules ---------------------------------------------------- */

/* The reading rule: the value's data, when it exists, holds at least 2
 * bytes and fits the buffer, up to its first NUL. A text also needs room for
 * a terminator somewhere; a number is read within the buffer and needs none. */
bool ModelText(bool exists, const std::string &data, uint32_t bufferBytes, std::string *text,
               bool needsTerminator = true)
{
    if (!exists || data.size() < 2 || data.size() > bufferBytes)
        return false;
    size_t nul = data.find('\0');
    if (needsTerminator && nul == std::string::npos && data.size() == bufferBytes)
        return false;
    *text = data.substr(0, nul);
    return true;
}

/* The number rule, over 64 bits cut to 32 at every step. */
uint32_t ModelNumber(const std::string &text, bool *wrapped = nullptr, bool *negative = nullptr)
{
    size_t i = 0;
    while (i < text.size() && text[i] && strchr(" \t\n\v\f\r", text[i]))
        i++;
    bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        i++;
    uint64_t number = 0;
    bool beyond = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        uint64_t next = number * 10 + (uint64_t)(text[i] - '0');
        beyond |= next > 0xFFFFFFFFull;
        number = next & 0xFFFFFFFFull;
    }
    if (wrapped)
        *wrapped = beyond;
    if (negative)
        *negative = minus && number != 0;
    return minus ? (uint32_t)(0x100000000ull - number) : (uint32_t)number;
}

std::string Folded(const std::string &name)
{
    std::string folded(name);
    for (char &c : folded)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return folded;
}

/* ---- Building the registry from the input -------------------------------------- */

struct StoredValue {
    std::string name;
    uint32_t type;
    std::string data;
};

uint32_t ConsumeType(FuzzedDataProvider &input)
{
    static const uint32_t types[] = {OS_REG_SZ, OS_REG_EXPAND_SZ, OS_REG_BINARY, OS_REG_DWORD,
                                     OS_REG_NONE, 7 /* REG_MULTI_SZ */};
    if (input.ConsumeBool())
        return input.PickValueInArray(types);
    return input.ConsumeIntegral<uint32_t>();
}

/* Data as an administrator's tool or a careless script might leave it:
 * decimal text with blanks, sign and trailing characters, with or without
 * its terminator, a little-endian number, or any bytes at all. */
std::string ConsumeData(FuzzedDataProvider &input, size_t maximumBytes)
{
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
        std::string text(input.ConsumeIntegralInRange<size_t>(0, 3), ' ');
        if (input.ConsumeBool())
            text += input.ConsumeBool() ? '-' : '+';
        text += std::to_string(input.ConsumeIntegral<int64_t>() >>
                               input.ConsumeIntegralInRange<int>(0, 63));
        text += input.ConsumeRandomLengthString(8);
        if (input.ConsumeBool())
            text += '\0';
        return text;
    }
    case 1: {
        uint32_t number = input.ConsumeIntegral<uint32_t>();
        return std::string((const char *)&number, input.ConsumeIntegralInRange<size_t>(0, 4));
    }
    case 2: {
        /* Long texts around the buffer sizes of 64 and 1024 bytes. */
        size_t length = input.PickValueInArray({62, 63, 64, 65, 1022, 1023, 1024, 1025});
        std::string text(length, (char)input.ConsumeIntegralInRange<int>('a', 'z'));
        if (input.ConsumeBool())
            text.back() = '\0';
        return text;
    }
    default:
        return input.ConsumeRandomLengthString(maximumBytes);
    }
}

/* A C string from the input: what a name passed to the registry can be. */
std::string ConsumeName(FuzzedDataProvider &input, size_t maximumLength)
{
    std::string name = input.ConsumeRandomLengthString(maximumLength);
    return name.substr(0, name.find('\0'));
}

/* The same name in a letter case the input picks, as the registry matches. */
std::string Recased(FuzzedDataProvider &input, const std::string &name)
{
    std::string recased(name);
    uint64_t flips = input.ConsumeIntegral<uint64_t>();
    for (size_t i = 0; i < recased.size(); i++) {
        char c = recased[i];
        if ((flips >> (i % 64)) & 1) {
            if (c >= 'a' && c <= 'z')
                recased[i] = (char)(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                recased[i] = (char)(c - 'A' + 'a');
        }
    }
    return recased;
}

/* ---- 0: ReadTextValue ------------------------------------------------------------ */

void FuzzReadTextValue(FuzzedDataProvider &input)
{
    Count(TALLY_TEXT_INPUTS);
    const char *path = PARAMETERS_KEY_PATH;
    SimRegCreateKey(path);
    std::string name = ConsumeName(input, 40);
    bool exists = input.ConsumeBool();
    uint32_t type = ConsumeType(input);
    uint32_t bufferBytes = input.ConsumeBool() ? input.PickValueInArray({0u, 1u, 2u, 3u, 64u, 1024u})
                                               : input.ConsumeIntegralInRange<uint32_t>(0, 1100);
    std::string data = ConsumeData(input, 1100);
    if (exists)
        SimRegSetValue(path, name, type, data);
    std::string asked = Recased(input, name);

    OsKey key;
    CHECK(OsRegOpenKeyEx(path, OS_KEY_READ, &key) == OS_ERROR_SUCCESS, "the key was made");
    /* Exactly the buffer's size, so that the sanitizer sees any byte past it;
     * filled with what a previous read may have left. */
    std::vector<char> buffer(bufferBytes);
    if (bufferBytes)
        memset(buffer.data(), 'X', bufferBytes);
    char *text = bufferBytes ? buffer.data() : nullptr;
    char none[1] = {'X'};
    bool present = ReadTextValue(key, asked.c_str(), text ? text : none, bufferBytes);
    OsRegCloseKey(key);

    std::string expected;
    bool expectPresent = ModelText(exists, data, bufferBytes, &expected);
    std::string story = "data " + Printable(data) + ", buffer " + std::to_string(bufferBytes) +
                        ", value " + (exists ? "stored" : "missing");
    CHECK(present == expectPresent, story);
    if (present) {
        Count(TALLY_TEXT_PRESENT);
        const char *end = (const char *)memchr(text, 0, bufferBytes);
        CHECK(end != nullptr, "text not terminated within the buffer; " + story);
        std::string read(text, (size_t)(end - text));
        CHECK(read == expected, "read " + Printable(read) + "; " + story);
    } else {
        Count(TALLY_TEXT_ABSENT);
        if (exists && data.size() > bufferBytes)
            Count(TALLY_TEXT_TOO_LONG);
        else if (exists && data.size() < 2)
            Count(TALLY_TEXT_SHORT);
        else if (exists)
            Count(TALLY_TEXT_FULL_WITHOUT_NUL);
        if (bufferBytes > 0)
            CHECK(text[0] == 0, "an absent text must read as the empty text; " + story);
        else
            CHECK(none[0] == 'X', "a zero-byte buffer was written; " + story);
    }
}

/* What FineControl makes the loader do: 0 nothing (absent, REG_DWORD 0,
 * or a text that shows as "0" or nothing), 1 the warning that the classic
 * controller runs, 2 fine control (REG_DWORD 1 or a text that reads as 1).
 * A text shows as its printable characters up to its first NUL (others as
 * '?'), at most 63 of them, without blanks at either end. */
int ModelFineControl(const std::map<std::string, StoredValue> &stored)
{
    auto found = stored.find("FINECONTROL");
    if (found == stored.end())
        return 0;
    const StoredValue &value = found->second;
    if (value.data.size() > SETTING_TEXT_BYTES)
        return 1;
    if (value.type == OS_REG_DWORD && value.data.size() == 4) {
        uint32_t number;
        memcpy(&number, value.data.data(), 4);
        return number == 1 ? 2 : number == 0 ? 0 : 1;
    }
    if (value.data.size() < 2)
        return 0;
    std::string text = value.data.substr(0, value.data.find('\0'));
    if (ModelNumber(text) == 1)
        return 2;
    std::string shown;
    for (size_t i = 0; i < text.size() && shown.size() < 63; i++)
        shown += (text[i] >= ' ' && text[i] <= '~') ? text[i] : '?';
    size_t first = shown.find_first_not_of(' ');
    shown = first == std::string::npos ? "" : shown.substr(first, shown.find_last_not_of(' ') + 1 - first);
    return shown.empty() || shown == "0" ? 0 : 1;
}

/* ---- 1: ParseSettingNumber ------------------------------------------------------- */

void FuzzParseSettingNumber(FuzzedDataProvider &input)
{
    Count(TALLY_NUMBER_INPUTS);
    std::string text = ConsumeName(input, 80);
    bool wrapped, negative;
    uint32_t expected = ModelNumber(text, &wrapped, &negative);
    uint32_t parsed = ParseSettingNumber(text.c_str());
    CHECK(parsed == expected, Printable(text) + " gave " + std::to_string(parsed) + ", not " +
                                  std::to_string(expected));
    if (wrapped)
        Count(TALLY_NUMBER_WRAPPED);
    if (negative)
        Count(TALLY_NUMBER_NEGATIVE);
    /* Where no wrap can occur, the C library agrees. */
    size_t digits = 0;
    for (char c : text)
        digits += c >= '0' && c <= '9';
    if (digits <= 9)
        CHECK(parsed == (uint32_t)strtol(text.c_str(), nullptr, 10), Printable(text));
}

/* ---- 2: LoadSettings -------------------------------------------------------------- */

void FuzzLoadSettings(FuzzedDataProvider &input)
{
    Count(TALLY_SETTINGS_INPUTS);
    static const char *const names[] = {"CPUThresholdPct", "ThreadOverloadActionStart",
                                        "ThreadOverloadActionStop", "MainSampleTime",
                                        "MaxProcesses"};
    uint32_t processors = input.ConsumeIntegralInRange<uint32_t>(1, 64);
    SimSetProcessorCount(processors);
    bool keyExists = input.ConsumeIntegralInRange<int>(0, 15) != 0;
    std::map<std::string, StoredValue> stored;   /* by folded name: the registry's matching */
    if (keyExists) {
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        int valueCount = input.ConsumeIntegralInRange<int>(0, 8);
        for (int i = 0; i < valueCount; i++) {
            std::string name = input.ConsumeBool() ? Recased(input, input.PickValueInArray(names))
                                                   : ConsumeName(input, 20);
            StoredValue value = {name, ConsumeType(input), ConsumeData(input, 1100)};
            SimRegSetValue(PARAMETERS_KEY_PATH, name, value.type, value.data);
            stored[Folded(name)] = value;
        }
    }
    auto modelText = [&](const char *name, std::string *text, bool needsTerminator = true) {
        auto found = stored.find(Folded(name));
        return ModelText(found != stored.end(), found != stored.end() ? found->second.data : "",
                         SETTING_TEXT_BYTES, text, needsTerminator);
    };

    /* The model reads the thresholds by the classic rules. */
    int fineControl = ModelFineControl(stored);
    if (fineControl == 2)
        return;
    memset(&ServiceSettings, 'X', sizeof ServiceSettings);
    CHECK(LoadSettings() == 0, "LoadSettings reports success in every case");

    std::string story;
    for (const auto &[folded, value] : stored)
        story += value.name + "=" + Printable(value.data) + " ";
    std::string text;
    uint32_t thresholdPct = 15;
    bool thresholdOut = false;
    if (modelText("CPUThresholdPct", &text, false)) {
        thresholdPct = ModelNumber(text);
        thresholdOut = thresholdPct < 3 || thresholdPct > 100;
        if (thresholdOut)
            thresholdPct = 15;
    }
    uint32_t sampleSeconds = 30;
    bool sampleLow = false, sampleTooLong = false;
    if (modelText("MainSampleTime", &text, false)) {
        sampleSeconds = ModelNumber(text);
        /* Milliseconds past 32 bits count as too low. */
        sampleTooLong = (uint64_t)sampleSeconds * 1000 > 0xFFFFFFFFull;
        sampleLow = sampleSeconds < 10 || sampleTooLong;
        if (sampleLow)
            sampleSeconds = 30;
    }
    uint32_t maxProcesses = 12287;
    if (modelText("MaxProcesses", &text, false))
        maxProcesses = ModelNumber(text);

    const Settings &s = ServiceSettings;
    CHECK(s.ProcessorCount == processors, story);
    CHECK(s.CPUThresholdHundredths >= 300 && s.CPUThresholdHundredths <= 10000, story);
    CHECK(s.CPUThresholdHundredths == thresholdPct * 100u, story);
    CHECK(s.MainSampleTime >= 10000, story);
    CHECK(s.MainSampleTime == sampleSeconds * 1000, story);
    CHECK(s.MaxProcesses == maxProcesses, story);
    if (sampleTooLong)
        Count(TALLY_SAMPLE_TOO_LONG);
    const char *actionNames[] = {"ThreadOverloadActionStart", "ThreadOverloadActionStop"};
    const char *actions[] = {s.ThreadOverloadActionStart, s.ThreadOverloadActionStop};
    for (int i = 0; i < 2; i++) {
        const char *end = (const char *)memchr(actions[i], 0, SETTING_TEXT_BYTES);
        CHECK(end != nullptr, std::string(actionNames[i]) + " not terminated; " + story);
        std::string expected;
        if (!modelText(actionNames[i], &expected))
            expected.clear();
        CHECK(std::string(actions[i], end) == expected, actionNames[i] + std::string("; ") + story);
        if (!expected.empty())
            Count(TALLY_ACTION_TAKEN);
        if (expected.size() == 1023)
            Count(TALLY_ACTION_1023);
    }

    /* Only the FineControl warning and the two range events, each once, in
     * the order of the reads. */
    std::vector<SimEventRecord> events = SimEvents();
    std::vector<uint32_t> expectedIds;
    if (fineControl == 1)
        expectedIds.push_back(1801);
    if (thresholdOut)
        expectedIds.push_back(1203);
    if (sampleLow)
        expectedIds.push_back(1202);
    CHECK(events.size() == expectedIds.size(), story);
    for (size_t i = 0; i < events.size(); i++) {
        CHECK(events[i].id == expectedIds[i], story);
        CHECK(events[i].strings.size() == 1, story);
        if (events[i].id == 1801) {
            CHECK(events[i].type == OS_EVENT_WARNING, story);
            CHECK(!events[i].strings[0].empty(), "1801 names the value read");
            continue;
        }
        CHECK(events[i].type == OS_EVENT_ERROR, story);
        const char *expectedText = events[i].id == 1203
                                       ? "Base CPUThresholdPct Out of range - set to 15 %"
                                       : "MainSampleTime to low - set to 30 sec.";
        CHECK(events[i].strings[0] == expectedText, events[i].strings[0]);
    }
    if (!keyExists)
        Count(TALLY_SETTINGS_NO_KEY);
    if (thresholdOut)
        Count(TALLY_EVENT_1203);
    if (sampleLow)
        Count(TALLY_EVENT_1202);
}

/* ---- 3: GetApplicationThreshold ------------------------------------------------- */

void FuzzApplicationThreshold(FuzzedDataProvider &input)
{
    Count(TALLY_THRESHOLD_INPUTS);
    uint32_t basePct = input.ConsumeIntegralInRange<uint32_t>(3, 100);
    ServiceSettings.CPUThresholdHundredths = basePct * 100u;
    std::string image = ConsumeName(input, 300);
    bool keyExists = input.ConsumeIntegralInRange<int>(0, 15) != 0;
    std::map<std::string, StoredValue> stored;
    if (keyExists) {
        SimRegCreateKey(APPLICATIONS_KEY_PATH);
        int valueCount = input.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < valueCount; i++) {
            std::string name = input.ConsumeBool() ? Recased(input, image) : ConsumeName(input, 40);
            StoredValue value = {name, ConsumeType(input), ConsumeData(input, 100)};
            SimRegSetValue(APPLICATIONS_KEY_PATH, name, value.type, value.data);
            stored[Folded(name)] = value;
        }
    }

    uint32_t threshold = 0xDEADBEEF;
    int result = GetApplicationThreshold(image.c_str(), &threshold);

    std::string story = "image " + Printable(image) + ", base " + std::to_string(basePct);
    for (const auto &[folded, value] : stored)
        story += ", " + Printable(value.name) + "=" + Printable(value.data);
    CHECK(threshold >= 1 && threshold <= 100, story);
    CHECK(result == (keyExists ? 1 : 0), story);
    uint32_t expected = basePct;
    bool outOfRange = false;
    std::string text;
    auto found = stored.find(Folded(image));
    if (keyExists && found != stored.end() && ModelText(true, found->second.data, 64, &text, false)) {
        uint32_t entry = ModelNumber(text);
        outOfRange = entry < 1 || entry > 100;
        if (!outOfRange) {
            expected = entry;
            Count(TALLY_THRESHOLD_ENTRY);
        }
    }
    CHECK(threshold == expected, story + ": got " + std::to_string(threshold));
    std::vector<SimEventRecord> events = SimEvents();
    CHECK(events.size() == (outOfRange ? 1u : 0u), story);
    if (outOfRange) {
        char message[1024];
        snprintf(message, sizeof message,
                 "Application <%s> CPU Threshold  Out of range - set to %i %%", image.c_str(),
                 (int)basePct);
        CHECK(events[0].id == 1204 && events[0].type == OS_EVENT_ERROR, story);
        CHECK(events[0].strings.size() == 1 && events[0].strings[0] == message, story);
        Count(TALLY_EVENT_1204);
    }
    if (!keyExists)
        Count(TALLY_THRESHOLD_NO_KEY);
}

/* ---- 4: statistics ----------------------------------------------------------------- */

void FuzzStatistics(FuzzedDataProvider &input)
{
    Count(TALLY_STATISTICS_INPUTS);
    bool counting = input.ConsumeBool();
    const char *path = counting ? COUNT_KEY_PATH : TIME_KEY_PATH;
    std::string image = ConsumeName(input, 80);
    uint32_t seconds = input.ConsumeIntegral<uint32_t>();
    bool keyExists = input.ConsumeIntegralInRange<int>(0, 7) != 0;
    bool valueExists = keyExists && input.ConsumeBool();
    std::string before;
    if (keyExists)
        SimRegCreateKey(path);
    if (valueExists) {
        before = ConsumeData(input, 12);
        SimRegSetValue(path, Recased(input, image), ConsumeType(input), before);
    }

    if (counting)
        CountThrottleEvent(image.c_str());
    else
        AddThrottleTime(image.c_str(), seconds);

    std::string story = "image " + Printable(image) + ", stored " +
                        (valueExists ? Printable(before) : std::string("nothing"));
    uint32_t type;
    std::string after;
    bool stored = SimRegGetValue(path, image, &type, &after);
    if (!keyExists) {
        CHECK(!SimRegKeyExists(path), "the statistics key is never created; " + story);
        return;
    }
    CHECK(stored && type == OS_REG_DWORD && after.size() == 4, story);
    uint32_t amount = counting ? 1u : seconds;
    uint32_t old = 0;
    bool added = valueExists && !before.empty() && before.size() <= 4;
    if (added)
        memcpy(&old, before.data(), before.size());
    uint32_t total;
    memcpy(&total, after.data(), 4);
    CHECK(total == old + amount, story + ": total " + std::to_string(total));
    CHECK(SimEvents().empty(), "statistics write no events; " + story);
    Count(added ? TALLY_STATISTICS_ADDED : TALLY_STATISTICS_FRESH);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    reporting = getenv("LARKSPIRE_FUZZ_REPORT") != nullptr;
    if (reporting)
        atexit(PrintReport);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* A fresh machine for every input: an empty registry and event log. */
    SimReset();
    ResetServiceHostState();
    counting = reporting && seenInputs.insert(std::string((const char *)data, size)).second;
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: FuzzReadTextValue(input); break;
    case 1: FuzzParseSettingNumber(input); break;
    case 2: FuzzLoadSettings(input); break;
    case 3: FuzzApplicationThreshold(input); break;
    default: FuzzStatistics(input); break;
    }
    return 0;
}
