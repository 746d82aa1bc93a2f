/*
 * Notes are appended in sending order with the time they were noted, so the deque runs from oldest
 * to newest. Each call first drops the expired notes at the front. A match then uses up the oldest
 * note with the same key code and direction.
 */
#include "platform/x11/TypedKeyLog.h"

#include <algorithm>

namespace plumo {

void TypedKeyLog::noteTyped(std::uint32_t keycode, bool down) {
    dropExpired();
    notes_.push_back({keycode, down, Clock::now()});
}

bool TypedKeyLog::takeIfTyped(std::uint32_t keycode, bool down) {
    dropExpired();
    auto found = std::find_if(notes_.begin(), notes_.end(),
                              [&](const Note& note) { return note.keycode == keycode && note.down == down; });
    if (found == notes_.end())
        return false;
    notes_.erase(found);
    return true;
}

void TypedKeyLog::dropExpired() {
    const auto now = Clock::now();
    while (!notes_.empty() && now - notes_.front().at > lifetime) notes_.pop_front();
}

}  // namespace plumo
