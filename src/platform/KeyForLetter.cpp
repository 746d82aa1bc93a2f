/*
 * Scans a keyboard's key range for a symbol, trying the current layout group before the others and
 * returning the first matching key.
 */
#include "platform/KeyForLetter.h"

namespace plumo {

std::optional<std::uint32_t> findUnshiftedKey(
    std::uint32_t minKey, std::uint32_t maxKey, int groupCount, int current, std::uint32_t keysym,
    const std::function<std::uint32_t(std::uint32_t key, int group)>& symbolAt) {
    auto search = [&](int group) -> std::optional<std::uint32_t> {
        // The key >= minKey test stops the loop if ++key wraps past the largest uint32_t, as
        // happens when maxKey is 0xFFFFFFFF.
        for (std::uint32_t key = minKey; key <= maxKey && key >= minKey; ++key) {
            if (symbolAt(key, group) == keysym)
                return key;
        }
        return std::nullopt;
    };
    // When current is out of range, the first pass is skipped and the loop below tries every
    // group.
    if (current >= 0 && current < groupCount) {
        if (auto key = search(current))
            return key;
    }
    for (int group = 0; group < groupCount; ++group) {
        if (group == current)
            continue;
        if (auto key = search(group))
            return key;
    }
    return std::nullopt;
}

}  // namespace plumo
