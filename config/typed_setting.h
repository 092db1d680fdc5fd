/*
 * Settings read by their registry type: one reader for numbers and one for
 * switches, so that a value an administrator wrote in a form the setting
 * does not take is never read as something else in silence.
 *
 * Both readers return a TypedReading whose value is always the one to use
 * (the value read, or the rule's fallback), and which says whether the
 * caller owes a warning: TYPED_UNREAD, with the value as read and its type
 * in shown, and why it was not taken in why. A missing key (null) reads as
 * absent.
 *
 * Numbers. A REG_SZ whose whole text is the number: blanks around it, an
 * optional '+', digits, and for a setting with decimals a '.' and digits,
 * of which those past the setting's places are cut ("1.555" at two places
 * is 1.55). No wrap: a number too large for 64 bits is out of range, as is
 * a negative one. A REG_DWORD (and a REG_QWORD where the rule takes it) is
 * a whole number of the setting's unit. An empty text, or one of blanks
 * only, reads as absent. Anything else (trailing text, another type, out of
 * range) is TYPED_UNREAD.
 *
 * Switches. A REG_SZ of 1/0, true/false, yes/no or on/off, any letter
 * case, blanks around allowed, or a REG_DWORD of 1 or 0. Anything else is
 * TYPED_UNREAD and takes the rule's safe side.
 */
#ifndef LARKSPIRE_CONFIG_TYPED_SETTING_H
#define LARKSPIRE_CONFIG_TYPED_SETTING_H

#include "platform/platform.h"

#include <stddef.h>
#include <stdint.h>

/* Registry types the readers name; the others are shown by number. */
enum {
    TYPED_REG_MULTI_SZ = 7,
    TYPED_REG_QWORD = 11,
};

enum TypedResult {
    TYPED_ABSENT,   /* no value, or an empty text: value is the fallback, no warning */
    TYPED_READ,     /* value is what the registry holds */
    TYPED_WORD,     /* a number setting's word (NumberRule::word) was read; value is 0 */
    TYPED_UNREAD,   /* there but not taken: value is the fallback (switches: the safe side) */
};

#define TYPED_SHOWN_BYTES 96

struct TypedReading {
    TypedResult result;
    /* Numbers: in units of 10^-decimals ("1.5" at two places is 150);
     * switches: 1 on, 0 off. */
    uint64_t value;
    /* TYPED_UNREAD: the value as read with its type, fit for an event:
     * REG_SZ "1e9", REG_DWORD 50, REG_BINARY 32 35, REG_QWORD 1. */
    char shown[TYPED_SHOWN_BYTES];
    /* TYPED_UNREAD: "not a number", "out of range", "not a type it takes",
     * "not a switch word", "too long"; otherwise "". */
    const char *why;
};

struct NumberRule {
    uint32_t decimals;          /* places the setting takes, 0 to 4 */
    uint64_t lowest, highest;   /* the range, inclusive, in units of 10^-decimals */
    bool takesQword;            /* REG_QWORD as well as REG_DWORD */
    uint64_t fallback;          /* the value when absent or not taken */
    const char *word;           /* a word the setting takes besides a number (any case), or null */
};

struct SwitchRule {
    bool absentOn;              /* the value when absent */
    bool safeOn;                /* the value when not taken */
};

TypedReading ReadNumberValue(OsKey key, const char *name, const NumberRule *rule);
TypedReading ReadSwitchValue(OsKey key, const char *name, const SwitchRule *rule);

/* The same rules over data already read (a copied key, a list's entry):
 * type and bytes as RegQueryValueEx gave them. */
TypedReading ParseNumberData(uint32_t type, const void *data, uint32_t dataBytes,
                             const NumberRule *rule);
TypedReading ParseSwitchData(uint32_t type, const void *data, uint32_t dataBytes,
                             const SwitchRule *rule);

/* "REG_SZ", "REG_DWORD", ... or "type N". */
const char *RegistryTypeName(uint32_t type, char *scratch, size_t scratchBytes);

#endif
