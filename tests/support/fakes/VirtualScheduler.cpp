/*
 * A deterministic scheduler for tests that keeps pending work in a map ordered by due time and
 * then by posting order, guarded by one mutex. post() and postAfter() may be called from any
 * thread: they insert under the lock and wake waitForWork(). Work runs only when the test drives
 * the clock: runOneDue() takes the earliest item that is due by now_ and runs it after releasing
 * the lock, and advance() moves now_ forward one due time at a time. Repeating timers re-post
 * themselves through state shared with the closures they queue.
 */
#include "fakes/VirtualScheduler.h"

#include <memory>

namespace plumo {
namespace {

// A repeating timer that reposts a single closure after each tick, so at most one of its ticks is
// queued at a time.
class VirtualRepeatingTimer final : public RepeatingTimer {
  public:
    VirtualRepeatingTimer(VirtualScheduler& scheduler, Milliseconds interval, std::function<void()> work)
        : state_(std::make_shared<State>(State{scheduler, interval, std::move(work), true})) {
        // The first tick is due one interval after creation: interval 100 created at now 0 is due
        // at 100.
        arm(state_);
    }
    ~VirtualRepeatingTimer() override { invalidate(); }
    // Only the flag changes; a tick already queued stays in the queue and in pendingCount() until
    // it comes due, and then it returns without running.
    void invalidate() override { state_->valid = false; }
    bool isValid() const override { return state_->valid; }

  private:
    struct State {
        VirtualScheduler& scheduler;
        Milliseconds interval;
        std::function<void()> work;
        bool valid;
    };
    static void arm(const std::shared_ptr<State>& state) {
        std::weak_ptr<State> weak = state;
        // The closure holds a weak pointer, so a tick that comes due after the timer and its state
        // are gone finds nothing to lock and drops out without re-arming.
        state->scheduler.postAfter(state->interval, [weak] {
            auto s = weak.lock();
            if (!s || !s->valid)
                return;
            // Re-arming before the work keeps the period tied to the tick rather than to the work,
            // and work that invalidates the timer still stops the tick it has just re-armed;
            // advance(250) with interval 100 runs the work at 100 and 200.
            arm(s);
            s->work();
        });
    }
    std::shared_ptr<State> state_;
};

}  // namespace

VirtualScheduler::VirtualScheduler() : mainThread_(std::this_thread::get_id()) {}

VirtualScheduler::~VirtualScheduler() = default;

void VirtualScheduler::post(std::function<void()> work) {
    postAfter(Milliseconds(0), std::move(work));
}

void VirtualScheduler::postAfter(Milliseconds delay, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // The sequence number breaks ties, so items due at the same time run in the order they
        // were posted; a zero delay makes an item due at once.
        queue_.emplace(Key{now_ + delay, sequence_++}, std::move(work));
    }
    // Notified after the lock is released, so the woken waiter can take the mutex straight away.
    arrived_.notify_all();
}

std::unique_ptr<RepeatingTimer> VirtualScheduler::scheduleRepeating(Milliseconds interval,
                                                                    std::function<void()> work) {
    return std::make_unique<VirtualRepeatingTimer>(*this, interval, std::move(work));
}

bool VirtualScheduler::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

Milliseconds VirtualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool VirtualScheduler::runOneDue() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        // The map's first entry is the earliest, so if it is not due, nothing is.
        if (queue_.empty() || queue_.begin()->first.due > now_)
            return false;
        work = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
    }
    // Running outside the lock lets work post more work without deadlock.
    work();
    return true;
}

int VirtualScheduler::runUntilIdle() {
    int count = 0;
    while (runOneDue()) ++count;
    return count;
}

// With items due at 30 and 80 and now 0, advance(50) runs due work, moves the clock to 30, runs
// that item, then finds 80 past the target of 50, so it sets the clock to 50 and leaves that item
// queued.
void VirtualScheduler::advance(Milliseconds by) {
    Milliseconds target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + by;
    }
    for (;;) {
        runUntilIdle();
        // Taken only after runUntilIdle(), which locks the same mutex itself; the guard ends with
        // each iteration.
        std::lock_guard lock(mutex_);
        if (queue_.empty() || queue_.begin()->first.due > target) {
            now_ = target;
            break;
        }
        now_ = queue_.begin()->first.due;
    }
    // Catches work posted after the last check, such as a zero-delay post from another thread,
    // which is due at the target.
    runUntilIdle();
}

bool VirtualScheduler::waitForWork(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        bool ready = arrived_.wait_for(
            lock, timeout, [this] { return !queue_.empty() && queue_.begin()->first.due <= now_; });
        if (!ready)
            return false;
    }
    // Run after the lock is released, since runUntilIdle() takes it for each item.
    runUntilIdle();
    return true;
}

std::size_t VirtualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace plumo
