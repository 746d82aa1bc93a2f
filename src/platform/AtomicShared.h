#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace plumo {

// A shared pointer that one thread replaces while another takes copies of it:
// every load() gets a whole reference (or none), which keeps its object alive
// however the slot changes meanwhile. The lock is held only to copy or swap the
// pointer; the old object is released outside it.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 ends its load() with a relaxed
// unlock, so a load's read of the pointer is not ordered before the next store's
// write (a race by the memory model, and reported by the thread sanitizer).
template <class T>
class AtomicShared {
  public:
    AtomicShared() = default;
    AtomicShared(const AtomicShared&) = delete;
    AtomicShared& operator=(const AtomicShared&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
        // `value` now holds the old object, released here without the lock.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace plumo
