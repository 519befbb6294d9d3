/*
 * Maps each Command-key mapping to its stored display text; a value outside the enumeration gives
 * an empty view.
 */
#include "VNC/CommandKeyMapping.hpp"

namespace lumarest {

std::string_view rawValue(CommandKeyMapping mapping) {
    switch (mapping) {
    case CommandKeyMapping::macOSMeta: return "macOS Screen Sharing (Meta)";
    case CommandKeyMapping::standardSuper: return "Standard VNC (Super)";
    }
    return {};
}

} // namespace lumarest
