/*
 * The argument types of the catalogue's typed calls (generated into
 * service/event_calls.h): each takes exactly the type its conversion reads,
 * so that a call handing a number to %s, a text to %i, or an unsigned, a
 * long or a null pointer where the text wants an int or a string does not
 * compile. Cast at the call where a value has another type.
 */
#ifndef LARKSPIRE_EVENT_ARGUMENTS_H
#define LARKSPIRE_EVENT_ARGUMENTS_H

#include <cstddef>
#include <type_traits>

/* False for every type; a static_assert on it fails only where it is instantiated. */
template <typename T> struct EventArgumentMismatch : std::false_type {};

/* %s: a C string, never a number or a null pointer (the runtime's printf is
 * not to be trusted with one). */
struct EventText {
    const char *text;
    EventText(const char *given) : text(given) {}
    EventText(std::nullptr_t) = delete;
    template <typename T, typename = std::enable_if_t<!std::is_convertible_v<T, const char *>>>
    EventText(T)
    {
        static_assert(EventArgumentMismatch<T>::value,
                      "the entry's text takes a string here (%s): give a const char *");
    }
};

/* %i and %d: an int. */
struct EventInt {
    int value;
    EventInt(int given) : value(given) {}
    template <typename T, typename = std::enable_if_t<!std::is_same_v<T, int>>> EventInt(T)
    {
        static_assert(EventArgumentMismatch<T>::value,
                      "the entry's text takes an int here (%i or %d): give an int");
    }
};

/* %u: an unsigned int. */
struct EventUnsigned {
    unsigned value;
    EventUnsigned(unsigned given) : value(given) {}
    template <typename T, typename = std::enable_if_t<!std::is_same_v<T, unsigned>>>
    EventUnsigned(T)
    {
        static_assert(EventArgumentMismatch<T>::value,
                      "the entry's text takes an unsigned int here (%u): give an unsigned");
    }
};

#endif
