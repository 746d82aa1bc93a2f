#pragma once

#include "platform/Lifetime.h"

#include <chrono>
#include <functional>

namespace plumo {

// The paste's wait for modifiers. A modifier other than Ctrl that the user still
// holds (Shift, Alt, Super, AltGr) would turn Ctrl+V into another shortcut, so
// the keystroke is typed only once they are up: `attempt` answers false while it
// has to wait, and is tried again every `pollInterval` from the Qt event loop.
// After `wait` the paste is given up with one log line; the text stays on the
// clipboard. A retry that outlives this object does nothing. Main thread only.
class PasteRetry {
  public:
    static constexpr std::chrono::milliseconds defaultWait{2000};
    static constexpr std::chrono::milliseconds pollInterval{20};

    explicit PasteRetry(std::chrono::milliseconds wait = defaultWait) : wait_(wait) {}

    // Runs `attempt` now and, while it answers false, again until the wait is over.
    void start(std::function<bool()> attempt);

  private:
    void run(std::function<bool()> attempt, std::chrono::steady_clock::time_point deadline);

    std::chrono::milliseconds wait_;
    Lifetime<PasteRetry> lifetime_{this};
};

}  // namespace plumo
