#pragma once

#include "platform/Scheduler.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace plumo {

// A deterministic scheduler for tests. Time stands still until the test advances
// it; work runs only inside runUntilIdle(), advance() and runFor(), on the
// calling thread, which counts as the main thread. post() is thread-safe, so
// workers can hand results back; waitForWork() lets a test block until they do.
class VirtualScheduler final : public Scheduler {
  public:
    VirtualScheduler();
    ~VirtualScheduler() override;

    void post(std::function<void()> work) override;
    void postAfter(Milliseconds delay, std::function<void()> work) override;
    std::unique_ptr<RepeatingTimer> scheduleRepeating(Milliseconds interval,
                                                      std::function<void()> work) override;
    bool isMainThread() const override;

    Milliseconds now() const;
    // Runs everything due now, including work that it posts, and returns how many items ran.
    int runUntilIdle();
    // Moves the clock forward by `by`, running each item at its due time, in order.
    void advance(Milliseconds by);
    // Waits (in real time, up to `timeout`) until something is due now, then runs it all.
    // Returns false when nothing arrived in time.
    bool waitForWork(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs due work, waiting for posts from other threads, until `done` holds or the timeout passes.
    template <class Pred>
    bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            runUntilIdle();
            if (done())
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitForWork(left))
                return done();
        }
        return true;
    }
    std::size_t pendingCount() const;

  private:
    struct Key {
        Milliseconds due;
        std::uint64_t sequence;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : sequence < o.sequence; }
    };
    bool runOneDue();

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<Key, std::function<void()>> queue_;
    Milliseconds now_{0};
    std::uint64_t sequence_ = 0;
    std::thread::id mainThread_;
};

}  // namespace plumo
