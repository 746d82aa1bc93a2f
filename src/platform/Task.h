#pragma once

// Main-thread coroutines. A `Task` starts at once and runs on the main thread
// until its first co_await; whatever it awaits resumes it on the main thread
// through the Scheduler, so the code after each co_await runs there again.
//
//   Task TranscriptionManager::loadModel() {
//       auto created = co_await speechEngines.create(config);   // worker thread does the work
//       ...                                                       // back on the main thread
//   }

#include "platform/Scheduler.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace plumo {

class Task {
  public:
    struct State {
        bool done = false;
        std::coroutine_handle<> continuation;
    };

    struct promise_type {
        std::shared_ptr<State> state = std::make_shared<State>();

        Task get_return_object() { return Task(state); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Final {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    auto shared = h.promise().state;  // outlives the frame destroyed below
                    shared->done = true;
                    auto next = std::exchange(shared->continuation, nullptr);
                    h.destroy();
                    return next ? next : std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return Final{};
        }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };

    Task() : state_(std::make_shared<State>(State{true, nullptr})) {}
    bool done() const { return state_->done; }

    // Awaiting a task resumes the awaiting coroutine right where the task ends.
    bool await_ready() const noexcept { return state_->done; }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept { state_->continuation = awaiting; }
    void await_resume() const noexcept {}

  private:
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Suspends and continues on the main thread's next turn (the code after it runs
// only once the caller has returned to the event loop).
inline auto nextTurn(Scheduler& scheduler) {
    struct Awaiter {
        Scheduler& scheduler;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const {
            scheduler.post([h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{scheduler};
}

// A value that a worker delivers later. Resolve it from any thread, once; the
// awaiting coroutine (or the `then` callback) continues on the main thread.
template <class T>
class Async {
    struct State {
        explicit State(Scheduler& s) : scheduler(s) {}
        Scheduler& scheduler;
        std::mutex mutex;
        std::optional<T> value;
        std::coroutine_handle<> waiter;
        std::function<void(T)> callback;
    };

  public:
    class Resolver {
      public:
        void resolve(T value) const {
            std::coroutine_handle<> waiter;
            std::function<void(T)> callback;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->value)
                    return;
                state_->value.emplace(std::move(value));
                waiter = std::exchange(state_->waiter, nullptr);
                callback = std::exchange(state_->callback, nullptr);
            }
            if (waiter)
                state_->scheduler.post([waiter] { waiter.resume(); });
            if (callback) {
                auto state = state_;
                state_->scheduler.post(
                    [state, callback = std::move(callback)] { callback(std::move(*state->value)); });
            }
        }

      private:
        friend class Async;
        explicit Resolver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    // A new pending value and the resolver that completes it.
    static std::pair<Async, Resolver> make(Scheduler& scheduler) {
        auto state = std::make_shared<State>(scheduler);
        return {Async(state), Resolver(state)};
    }
    // An already resolved value.
    static Async ready(Scheduler& scheduler, T value) {
        auto [async, resolver] = make(scheduler);
        resolver.resolve(std::move(value));
        return async;
    }

    bool isReady() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

    bool await_ready() const { return isReady(); }
    bool await_suspend(std::coroutine_handle<> h) const {
        std::lock_guard lock(state_->mutex);
        if (state_->value)
            return false;
        state_->waiter = h;
        return true;
    }
    T await_resume() const {
        std::lock_guard lock(state_->mutex);
        return std::move(*state_->value);
    }

    // Callback style, for callers that are not coroutines; runs on the main thread.
    void then(std::function<void(T)> callback) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->value) {
                state_->callback = std::move(callback);
                return;
            }
        }
        auto state = state_;
        state_->scheduler.post(
            [state, callback = std::move(callback)] { callback(std::move(*state->value)); });
    }

  private:
    explicit Async(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace plumo
