/* The message file generated from the catalogue (cmake/event_messages.cmake)
 * against the catalogue the service is built with. */
#include "tests/native/sim_fixture.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

struct Message {
    std::string severity;
    std::string facility;
    std::string language;
    std::string text;
};

/* Every message of the file by id; a repeated id is counted in repeats. */
std::map<uint32_t, Message> ReadMessages(int *repeats)
{
    std::ifstream file(LARKSPIRE_MESSAGE_FILE);
    std::map<uint32_t, Message> messages;
    std::string line;
    *repeats = 0;
    while (std::getline(file, line)) {
        if (line.rfind("MessageId=", 0) != 0)
            continue;
        uint32_t id = (uint32_t)std::stoul(line.substr(10));
        Message message;
        /* The three header lines; the text that follows may hold '=' too. */
        while (std::getline(file, line) &&
               (line.rfind("Severity=", 0) == 0 || line.rfind("Facility=", 0) == 0 ||
                line.rfind("Language=", 0) == 0)) {
            std::string name = line.substr(0, line.find('='));
            std::string value = line.substr(line.find('=') + 1);
            if (name == "Severity")
                message.severity = value;
            else if (name == "Facility")
                message.facility = value;
            else if (name == "Language")
                message.language = value;
        }
        message.text = line;
        if (std::getline(file, line) && line != ".")
            message.text += "\n" + line;
        *repeats += messages.count(id) ? 1 : 0;
        messages[id] = message;
    }
    return messages;
}

std::string FileText()
{
    std::ifstream file(LARKSPIRE_MESSAGE_FILE);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/* A catalogue text with its n-th conversion shown as <n>, "%%" as "%". */
std::string NumberedCatalogueText(const char *format)
{
    std::string text;
    int field = 0;
    for (const char *at = format; *at; at++) {
        if (*at != '%') {
            text += *at;
            continue;
        }
        if (*++at == '%') {
            text += '%';
            continue;
        }
        while (*at && !isalpha((unsigned char)*at))
            at++;
        text += "<" + std::to_string(++field) + ">";
    }
    return text;
}

/* A message as FormatMessage renders it with the insertions <1>, <2>, ...:
 * "%%" is "%", "%0" ends it. */
std::string RenderedMessage(const std::string &message)
{
    std::string text;
    for (size_t at = 0; at < message.size(); at++) {
        if (message[at] != '%') {
            text += message[at];
            continue;
        }
        at++;
        if (message[at] == '%') {
            text += '%';
            continue;
        }
        size_t digits = at;
        while (digits < message.size() && isdigit((unsigned char)message[digits]))
            digits++;
        int number = std::stoi(message.substr(at, digits - at));
        if (number == 0)
            break;
        text += "<" + std::to_string(number) + ">";
        at = digits - 1;
    }
    return text;
}

TEST(MessageFileTest, OneMessagePerCatalogueIdWithOneInsertionPerField)
{
    std::string text = FileText();
    ASSERT_FALSE(text.empty()) << "no message file at " << LARKSPIRE_MESSAGE_FILE;
    /* The names the messages use must stand for 0, so that the ids are the
     * plain numbers the service writes. */
    EXPECT_NE(text.find("SeverityNames=(Plain=0x0)"), std::string::npos);
    EXPECT_NE(text.find("FacilityNames=(None=0x0)"), std::string::npos);
    EXPECT_NE(text.find("LanguageNames=(English=0x409:MSG00409)"), std::string::npos);

    int repeats = 0;
    std::map<uint32_t, Message> messages = ReadMessages(&repeats);
    EXPECT_EQ(repeats, 0);
    std::set<uint32_t> catalogueIds;
    for (const EventDefinition &entry : EventCatalogue)
        catalogueIds.insert(entry.id);
    std::set<uint32_t> fileIds;
    for (const auto &message : messages) {
        fileIds.insert(message.first);
        SCOPED_TRACE("message " + std::to_string(message.first));
        EXPECT_EQ(message.second.severity, "Plain");
        EXPECT_EQ(message.second.facility, "None");
        EXPECT_EQ(message.second.language, "English");
        /* No line break after the text; the Parts' ids carry one string,
         * ours one per field, numbered in the text's order. */
        ASSERT_GE(message.second.text.size(), 2u);
        EXPECT_EQ(message.second.text.substr(message.second.text.size() - 2), "%0");
        if (message.first < FIELD_EVENTS_FROM) {
            EXPECT_EQ(message.second.text, "%1%0");
            continue;
        }
        int texts = 0;
        for (const EventDefinition &entry : EventCatalogue)
            if (entry.id == message.first) {
                texts++;
                EXPECT_EQ(RenderedMessage(message.second.text), NumberedCatalogueText(entry.text));
            }
        EXPECT_EQ(texts, 1) << "an id with fields has one text";
    }
    EXPECT_EQ(fileIds, catalogueIds);
}

} // namespace
