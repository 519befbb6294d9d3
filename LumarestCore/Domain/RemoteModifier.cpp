/*
 * Maps each RemoteModifier to its symbol character (its raw value, also used as JSON form and id),
 * a short label, and the X11 keysym sent for it. Each switch names all four cases. The trailing
 * returns are reached only by a value outside the enumeration, and give empty text or keysym 0.
 */
#include "Domain/RemoteModifier.hpp"

namespace lumarest {

std::string_view rawValue(RemoteModifier modifier) {
    switch (modifier) {
    case RemoteModifier::command: return "\u2318";
    case RemoteModifier::option: return "\u2325";
    case RemoteModifier::control: return "\u2303";
    case RemoteModifier::shift: return "\u21E7";
    }
    return {};
}

std::string_view label(RemoteModifier modifier) {
    switch (modifier) {
    case RemoteModifier::command: return "Cmd";
    case RemoteModifier::option: return "Opt";
    case RemoteModifier::control: return "Ctrl";
    case RemoteModifier::shift: return "Shift";
    }
    return {};
}

std::uint32_t keySym(RemoteModifier modifier, CommandKeyMapping commandMapping) {
    switch (modifier) {
    // Only command consults the mapping, so the mapping alone decides which key the remote
    // receives for it.
    case RemoteModifier::command: return keySym(commandMapping);
    case RemoteModifier::option: return X11KeySym::altL;
    case RemoteModifier::control: return X11KeySym::controlL;
    case RemoteModifier::shift: return X11KeySym::shiftL;
    }
    return 0;
}

} // namespace lumarest
