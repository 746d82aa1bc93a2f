#pragma once

#include "core/HotkeyModifier.h"

#include <string_view>

namespace plumo {

// The long label of a push-to-talk key, such as "Right Option (⌥)".
std::string_view displayName(HotkeyModifier modifier);
// The short label used inside sentences, such as "R ⌥" or "FN".
std::string_view shortLabel(HotkeyModifier modifier);

}  // namespace plumo
