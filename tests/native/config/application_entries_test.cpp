/* A pass's copy of the Applications key answers every image exactly as a
 * read of its entry does, with a few registry calls for the whole pass,
 * and reads the registry itself where only the registry can say. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

// A one-byte string. Texts below that end with it are stored with their terminator, the others
// without.
const std::string NUL(1, '\0');

class ApplicationEntriesTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        SimSetProcessorCount(4);
        // These have to be in the registry before LoadSettings reads it. The events are cleared
        // afterwards so that the first answer does not include any from loading.
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", "1" + NUL);
        SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3.5" + NUL);
        ASSERT_EQ(LoadSettings(), 0);
        SimClearEvents();
    }

    /* What each way answers for an image: "result threshold events". */
    static std::string Answer(int result, uint32_t threshold)
    {
        std::string answer = std::to_string(result) + " " + std::to_string(threshold);
        for (const SimEventRecord &event : SimEvents())
            answer += " " + std::to_string(event.id) + ":" + event.strings[0];
        SimClearEvents();
        /* Each way's warnings as a first lookup writes them. */
        ResetWarningLimiter();
        return answer;
    }

    static std::string ReadEach(const char *image)
    {
        // The marker shows up as 57005 when the call leaves the output alone, so the two ways must
        // also agree on whether they write it.
        uint32_t threshold = 0xDEAD;
        int result = GetApplicationThresholdHundredths(image, &threshold);
        return Answer(result, threshold);
    }

    static std::string FromCopy(const ApplicationEntries &entries, const char *image)
    {
        uint32_t threshold = 0xDEAD;
        int result = GetCopiedThresholdHundredths(&entries, image, &threshold);
        return Answer(result, threshold);
    }
};

// Names in differing case, one that is a letter short of an entry, one with no entry, names beyond
// ASCII, a literal question mark and the empty name.
const char *const Images[] = {"notepad.exe", "NOTEPAD.EXE", "Spinner.exe", "spinner.ex",
                              "long.exe",    "word.exe",    "dword.exe",   "absent.exe",
                              "out.exe",     "caf\xE9.exe", "CAF\xC9.EXE", "?.exe",
                              ""};

TEST_F(ApplicationEntriesTest, TheCopyAnswersAsEachReadWouldWithFewCalls)
{
    struct Machine {
        const char *name;
        void (*build)();
        bool copied;  /* every ASCII image answered without a registry call */
    } machines[] = {
        {"ASCII entries of every kind",
         [] {
             SimRegSetText(APPLICATIONS_KEY_PATH, "Notepad.exe", "2.5" + NUL);
             // Stored without a terminator, unlike the entry above, so the reader has to end the
             // text by its length.
             SimRegSetText(APPLICATIONS_KEY_PATH, "SPINNER.EXE", "40");
             SimRegSetText(APPLICATIONS_KEY_PATH, "long.exe", std::string(200, '7'));
             SimRegSetText(APPLICATIONS_KEY_PATH, "word.exe", "5");  /* one byte: absent */
             // In memory these bytes are '1', '4', 0, 0, so the number could pass for the text
             // "14". Both ways must treat it alike.
             SimRegSetDword(APPLICATIONS_KEY_PATH, "dword.exe", 0x3431);
             SimRegSetText(APPLICATIONS_KEY_PATH, "out.exe", "0" + NUL);
             // A name of 300 characters, far longer than the images asked for; it must not disturb
             // the entries beside it.
             SimRegSetText(APPLICATIONS_KEY_PATH, std::string(300, 'n'), "20" + NUL);
         },
         true},
        {"an entry beyond ASCII", [] {
             SimRegSetText(APPLICATIONS_KEY_PATH, "Notepad.exe", "2.5" + NUL);
             SimRegSetText(APPLICATIONS_KEY_PATH, "caf\xE9.exe", "20" + NUL);
         },
         false},
        {"an entry a conversion left as '?'", [] {
             SimRegSetText(APPLICATIONS_KEY_PATH, "?.exe", "20" + NUL);
         },
         false},
        {"more entries than the record holds",
         [] {
             for (int i = 0; i < 40; i++)
                 SimRegSetText(APPLICATIONS_KEY_PATH, "extra" + std::to_string(i) + ".exe",
                               "5" + NUL);
             // Written after the forty others, to test that entries past the record's own room are
             // still found, here also in another case.
             SimRegSetText(APPLICATIONS_KEY_PATH, "NOTEPAD.exe", "4.25" + NUL);
             SimRegSetText(APPLICATIONS_KEY_PATH, "out.exe", "200" + NUL);
         },
         true},
        {"an empty key", [] { SimRegCreateKey(APPLICATIONS_KEY_PATH); }, true},
        {"no key", [] {}, true},
    };
    for (const Machine &machine : machines) {
        SCOPED_TRACE(machine.name);
        // Each machine starts without the key, so no entry of the one before can answer.
        SimRegDeleteKey(APPLICATIONS_KEY_PATH);
        machine.build();
        ApplicationEntries entries;
        ReadApplicationEntries(&entries);
        EXPECT_EQ(SimOpenHandleCount(), 0) << "the key is closed once copied";
        bool keyExists = SimRegKeyExists(APPLICATIONS_KEY_PATH);
        for (const char *image : Images) {
            SCOPED_TRACE(std::string("image \"") + image + "\"");
            // Counted around FromCopy alone. ReadEach goes to the registry itself, so it has to
            // run after the count is compared.
            uint64_t opens = SimCallCount(SIM_OP_REG_OPEN_KEY);
            std::string copied = FromCopy(entries, image);
            /* Only a name beyond plain ASCII is read from the registry. */
            bool plain = std::string(image).find_first_of("?\xE9\xC9") == std::string::npos;
            // Without a key no open is expected. With one, "notepad.exe" costs 0 opens among ASCII
            // entries but 1 beside an entry beyond ASCII, and "?.exe" costs 1 in either case.
            uint64_t expectedOpens = !keyExists ? 0 : machine.copied && plain ? 0 : 1;
            EXPECT_EQ(SimCallCount(SIM_OP_REG_OPEN_KEY) - opens, expectedOpens);
            EXPECT_EQ(copied, ReadEach(image));
        }
        // The copy may own memory, so each read is paired with a release before the next machine
        // is built.
        ReleaseApplicationEntries(&entries);
        EXPECT_EQ(SimLiveAllocationCount(), 0);
    }
}

TEST_F(ApplicationEntriesTest, ACopyCutShortReadsEachEntryAndLeavesNothingOpen)
{
    SimRegSetText(APPLICATIONS_KEY_PATH, "Notepad.exe", "2.5" + NUL);
    SimRegSetText(APPLICATIONS_KEY_PATH, "spinner.exe", "40" + NUL);
    /* More entries than the record holds: the copy needs memory too. */
    for (int i = 0; i < 20; i++)
        SimRegSetText(APPLICATIONS_KEY_PATH, "extra" + std::to_string(i) + ".exe", "5" + NUL);
    struct Case {
        const char *name;
        void (*arm)();
    } cases[] = {
        {"the open refused",
         [] { SimArmFailureIn(SimOnKey(APPLICATIONS_KEY_PATH), SIM_OP_REG_OPEN_KEY, 1, 5); }},
        {"the second name lost",
         [] { SimArmFailureIn(SimOnKey(APPLICATIONS_KEY_PATH), SIM_OP_REG_ENUM_VALUE, 2, 1450); }},
        {"a value gone before its read",
         [] { SimArmFailureIn(SimOnKey(APPLICATIONS_KEY_PATH), SIM_OP_REG_QUERY_VALUE, 1, 2); }},
        {"no memory for the copy", [] { SimArmFailureIn(SimAllocationOf(APPLICATION_ENTRIES_INLINE * sizeof(ApplicationEntry)),
                                         SIM_OP_ALLOCATE, 1, 8); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        ApplicationEntries entries;
        ReadApplicationEntries(&entries);
        EXPECT_EQ(SimArmedCount(), 0);
        uint64_t opens = SimCallCount(SIM_OP_REG_OPEN_KEY);
        EXPECT_EQ(FromCopy(entries, "notepad.exe"), "1 250");
        EXPECT_EQ(FromCopy(entries, "SPINNER.exe"), "1 4000");
        EXPECT_EQ(SimCallCount(SIM_OP_REG_OPEN_KEY) - opens, 2u) << "read from the registry";
        ReleaseApplicationEntries(&entries);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(SimLiveAllocationCount(), 0);
    }

    /* A fault in the copy, once it took memory: the release after it frees
     * the key and the copy. */
    for (SimOp op : {SIM_OP_REG_ENUM_VALUE, SIM_OP_REG_QUERY_VALUE}) {
        SimArmFaultIn(SimOnKey(APPLICATIONS_KEY_PATH), op, 20);
        ApplicationEntries entries;
        memset(&entries, 0, sizeof entries);
        OsRegion copy = [](void *context) { ReadApplicationEntries((ApplicationEntries *)context); };
        EXPECT_EQ(OsRunGuarded(copy, &entries), 0);
        ReleaseApplicationEntries(&entries);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(SimLiveAllocationCount(), 0);
    }
}

}  // namespace
