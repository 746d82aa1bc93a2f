#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace plumo {

// The key events this process typed itself through XTest and that the key monitor
// has not seen come back yet. XTest events reach the monitor from the same XTEST
// device as any other client's (a test driver's, an on-screen keyboard's), so the
// device alone cannot tell them apart: the monitor ignores exactly the events noted
// here, once each, and only when they come from an XTEST device. A note that is not
// matched within `lifetime` is dropped, so a lost event cannot hide a later one for
// long. Main thread only.
class TypedKeyLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds lifetime{2000};

    // Called just before the event is sent.
    void noteTyped(std::uint32_t keycode, bool down);
    // True, and the note is used up, when an event like this one was typed here.
    bool takeIfTyped(std::uint32_t keycode, bool down);
    bool empty() const { return notes_.empty(); }

  private:
    struct Note {
        std::uint32_t keycode;
        bool down;
        Clock::time_point at;
    };
    void dropExpired();

    std::deque<Note> notes_;
};

}  // namespace plumo
