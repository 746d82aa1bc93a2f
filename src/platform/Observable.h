#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace plumo {

// Keeps a subscription alive; dropping (destroying or resetting) it cancels.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr))
            cancel();
    }
    bool active() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};

// A list of callbacks, called synchronously in subscription order on the thread
// that emits. Callbacks may subscribe or cancel while an emission runs; a callback
// cancelled during an emission is not called afterwards.
template <class... Args>
class Signal {
  public:
    using Callback = std::function<void(const Args&...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(Callback callback) {
        auto slot = std::make_shared<Slot>(Slot{std::move(callback), true});
        slots_->push_back(slot);
        std::weak_ptr<std::vector<std::shared_ptr<Slot>>> weakSlots = slots_;
        std::weak_ptr<Slot> weakSlot = slot;
        return Subscription([weakSlots, weakSlot] {
            auto list = weakSlots.lock();
            auto s = weakSlot.lock();
            if (!list || !s)
                return;
            s->active = false;
            list->erase(std::remove(list->begin(), list->end(), s), list->end());
        });
    }

    void send(const Args&... args) const {
        auto snapshot = *slots_;
        for (const auto& slot : snapshot) {
            if (slot->active)
                slot->callback(args...);
        }
    }

    std::size_t subscriberCount() const { return slots_->size(); }

  private:
    struct Slot {
        Callback callback;
        bool active;
    };
    std::shared_ptr<std::vector<std::shared_ptr<Slot>>> slots_ =
        std::make_shared<std::vector<std::shared_ptr<Slot>>>();
};

// An object whose published properties announce every assignment before it
// takes effect.
class ObservableObject {
  public:
    ObservableObject() = default;
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    // Emitted once per assignment of any published property, before subscribers
    // of the property see the new value and before it is stored.
    Signal<> objectWillChange;

  protected:
    ~ObservableObject() = default;
};

// A published property. Every assignment, equal value or not:
//   1. the owner's objectWillChange is emitted;
//   2. the property's subscribers receive the new value (the property still reads the old one);
//   3. the value is stored;
//   4. the optional didSet hook runs (for example a writer that persists the value).
// A new subscriber receives the current value at once, then every new value.
// Single-threaded: the owner's thread only.
template <class T>
class Published {
  public:
    Published(ObservableObject& owner, T initial, std::function<void()> didSet = {})
        : owner_(owner), value_(std::move(initial)), didSet_(std::move(didSet)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator()() const { return value_; }

    void set(T newValue) {
        owner_.objectWillChange.send();
        changes_.send(newValue);
        value_ = std::move(newValue);
        if (didSet_)
            didSet_();
    }

    // Modify in place as one assignment (one notification).
    template <class F>
    void modify(F&& mutate) {
        T copy = value_;
        std::forward<F>(mutate)(copy);
        set(std::move(copy));
    }

    // Delivers the current value synchronously, then every new value.
    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> callback) {
        auto sub = changes_.subscribe(callback);
        callback(value_);
        return sub;
    }

    // Delivers only values assigned from now on (the current value is skipped).
    [[nodiscard]] Subscription subscribeToChanges(std::function<void(const T&)> callback) {
        return changes_.subscribe(std::move(callback));
    }

    std::size_t subscriberCount() const { return changes_.subscriberCount(); }

  private:
    ObservableObject& owner_;
    T value_;
    std::function<void()> didSet_;
    Signal<T> changes_;
};

}  // namespace plumo
