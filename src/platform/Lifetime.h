#pragma once

#include <memory>
#include <utility>

namespace plumo {

// Answers "is my owner still alive?" for work that may run after its owner is
// gone: posted blocks, timers, answers from other threads, subscriptions. The
// owner holds a `Lifetime<Owner>` member made with `this`; a callback captures
// `lifetime_.watch()` and asks `if (Owner* self = watch.get())` before it
// touches the owner. A watch may be copied to any thread, but get() is asked on
// the thread that destroys the owner (for the managers and the delegate, the
// main thread), so that the owner cannot go between the answer and its use.
template <class Owner>
class Lifetime {
  public:
    explicit Lifetime(Owner* owner) : link_(std::make_shared<Owner*>(owner)) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    class Watch {
      public:
        Watch() = default;
        // The owner while it lives, else null.
        Owner* get() const {
            auto link = link_.lock();
            return link ? *link : nullptr;
        }

      private:
        friend class Lifetime;
        explicit Watch(std::weak_ptr<Owner*> link) : link_(std::move(link)) {}
        std::weak_ptr<Owner*> link_;
    };

    Watch watch() const { return Watch(link_); }
    // Ends the owner's life for every watch at once, ahead of its destructor.
    void end() { link_.reset(); }

  private:
    std::shared_ptr<Owner*> link_;
};

}  // namespace plumo
