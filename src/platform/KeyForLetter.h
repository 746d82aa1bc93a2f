#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace plumo {

// The key whose unshifted symbol (level 0) is `keysym`, looked for in the layout
// group `current` first, since that is the one the focused application reads the
// key in, then in the other groups, which toolkits also search for a shortcut's
// letter. A symbol that needs Shift would make Ctrl+V into Ctrl+Shift+V, so higher
// levels never count. `symbolAt(key, group)` gives a key's level-0 symbol, 0 for
// none. None when no group has the symbol.
std::optional<std::uint32_t> findUnshiftedKey(
    std::uint32_t minKey, std::uint32_t maxKey, int groupCount, int current, std::uint32_t keysym,
    const std::function<std::uint32_t(std::uint32_t key, int group)>& symbolAt);

}  // namespace plumo
