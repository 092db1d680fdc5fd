/*
 * The simulated system code page, 1252: how a UTF-16 image name becomes
 * the ANSI name that the snapshot and the process query hand out. Tests
 * give names in UTF-8.
 */
#include "platform/sim/sim_process_list.h"

#include <map>

/* 1252's letters in 0x80-0x9F, and the few best-fit mappings the tests
 * name; every other character outside Latin-1 becomes '?'. */
static const std::map<char16_t, char> &OutsideLatin1()
{
    static const std::map<char16_t, char> table = {
        {0x20AC, '\x80'}, {0x201A, '\x82'}, {0x0192, '\x83'}, {0x201E, '\x84'},
        {0x2026, '\x85'}, {0x2020, '\x86'}, {0x2021, '\x87'}, {0x02C6, '\x88'},
        {0x2030, '\x89'}, {0x0160, '\x8A'}, {0x2039, '\x8B'}, {0x0152, '\x8C'},
        {0x017D, '\x8E'}, {0x2018, '\x91'}, {0x2019, '\x92'}, {0x201C, '\x93'},
        {0x201D, '\x94'}, {0x2022, '\x95'}, {0x2013, '\x96'}, {0x2014, '\x97'},
        {0x02DC, '\x98'}, {0x2122, '\x99'}, {0x0161, '\x9A'}, {0x203A, '\x9B'},
        {0x0153, '\x9C'}, {0x017E, '\x9E'}, {0x0178, '\x9F'},
        /* Best fit: the nearest letter of the code page. */
        {0x0100, 'A'}, {0x0101, 'a'}, {0x0141, 'L'}, {0x0142, 'l'},
        {0x03A9, 'O'}, {0x03B1, 'a'}, {0x03B2, 'b'},
    };
    return table;
}

std::u16string SimWideImageName(const std::string &utf8)
{
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = (unsigned char)utf8[i];
        uint32_t codePoint;
        size_t length;
        if (lead < 0x80) {
            codePoint = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            codePoint = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            codePoint = lead & 0x0F;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            codePoint = lead & 0x07;
            length = 4;
        } else {
            codePoint = 0xFFFD;
            length = 1;
        }
        if (i + length > utf8.size()) {
            codePoint = 0xFFFD;
            length = utf8.size() - i;
        } else {
            for (size_t k = 1; k < length; k++)
                codePoint = (codePoint << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        }
        i += length;
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            wide.push_back((char16_t)(0xD800 + (codePoint >> 10)));
            wide.push_back((char16_t)(0xDC00 + (codePoint & 0x3FF)));
        } else {
            wide.push_back((char16_t)codePoint);
        }
    }
    return wide;
}

std::string SimAnsiFromWide(const std::u16string &wide)
{
    std::string ansi;
    for (size_t i = 0; i < wide.size(); i++) {
        char16_t unit = wide[i];
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            ansi.push_back((char)unit);
            continue;
        }
        /* A surrogate pair is one character: one '?'. */
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < wide.size())
            i++;
        auto found = OutsideLatin1().find(unit);
        ansi.push_back(found == OutsideLatin1().end() ? '?' : found->second);
    }
    return ansi;
}

std::string SimAnsiImageName(const std::string &utf8Image)
{
    return SimAnsiFromWide(SimWideImageName(utf8Image));
}
