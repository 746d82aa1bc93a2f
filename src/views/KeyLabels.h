#pragma once

#include "core/HotkeyModifier.h"

#include <string_view>

namespace plumo {

// The long label of a push-to-talk key, such as "Right Alt".
std::string_view displayName(HotkeyModifier modifier);
// The short label used inside sentences, such as "R Alt" or "FN".
std::string_view shortLabel(HotkeyModifier modifier);

}  // namespace plumo
