#pragma once

#include "platform/Scheduler.h"

#include <functional>
#include <memory>

namespace plumo {

// Moves one value (an opacity) from where it stands to a target over a duration,
// easing in and out, one frame at a time through the Scheduler, so that a virtual
// clock drives it in tests exactly as the event loop does in the program. The
// last frame lands on the target at the full duration, then the completion runs.
// Starting a new run replaces the running one: its frames and its completion are
// dropped. Main thread only.
class FadeAnimation {
  public:
    static constexpr Milliseconds frameInterval{16};

    FadeAnimation(Scheduler& scheduler, std::function<double()> read, std::function<void(double)> write);
    ~FadeAnimation();
    FadeAnimation(const FadeAnimation&) = delete;
    FadeAnimation& operator=(const FadeAnimation&) = delete;

    void run(double target, Milliseconds duration, std::function<void()> completion = {});
    // Stops where the value stands; the completion does not run.
    void cancel();
    bool isRunning() const { return static_cast<bool>(current_); }

  private:
    struct Run;
    void scheduleFrame(const std::shared_ptr<Run>& run);
    void showFrame(const std::shared_ptr<Run>& run);

    Scheduler& scheduler_;
    std::function<double()> read_;
    std::function<void(double)> write_;
    // Posted frames hold this only weakly: a replaced or cancelled run, or a
    // destroyed animation, leaves them nothing to do.
    std::shared_ptr<Run> current_;
};

}  // namespace plumo
