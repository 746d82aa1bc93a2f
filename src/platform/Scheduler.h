#pragma once

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>

namespace plumo {

using Milliseconds = std::chrono::milliseconds;

// A repeating timer. Destroying it, or calling invalidate(), stops it for good.
class RepeatingTimer {
  public:
    virtual ~RepeatingTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// The main thread's work queue: everything posted runs on the main thread, one
// item at a time, in order of due time (equal due times in posting order).
// post() and postAfter() may be called from any thread; the timer only from the
// main thread.
class Scheduler {
  public:
    virtual ~Scheduler() = default;

    virtual void post(std::function<void()> work) = 0;
    virtual void postAfter(Milliseconds delay, std::function<void()> work) = 0;
    // The first firing comes one interval after the call.
    [[nodiscard]] virtual std::unique_ptr<RepeatingTimer> scheduleRepeating(Milliseconds interval,
                                                                            std::function<void()> work) = 0;
    // True on the thread that runs the posted work.
    virtual bool isMainThread() const = 0;
};

// Main-thread-only entry points of the managers start with this: a debug build
// stops at once when one is reached from another thread.
inline void assertMainThread([[maybe_unused]] const Scheduler& scheduler) {
    assert(scheduler.isMainThread());
}

}  // namespace plumo
