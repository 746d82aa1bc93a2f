/*
 * Coalesces render requests. The first setNeedsRender sets pending and posts one task, and later
 * calls return early until that task runs. The task holds only a weak pointer to the shared state,
 * so once this object is gone the task does nothing.
 */
#include "views/RenderScheduler.h"

namespace plumo {

RenderScheduler::RenderScheduler(Scheduler& scheduler, std::function<void()> render)
    : scheduler_(scheduler), state_(std::make_shared<State>(State{std::move(render), false})) {}

RenderScheduler::~RenderScheduler() = default;

void RenderScheduler::observe(ObservableObject& object) {
    subscriptions_.push_back(object.objectWillChange.subscribe([this] { setNeedsRender(); }));
}

void RenderScheduler::keep(Subscription subscription) {
    subscriptions_.push_back(std::move(subscription));
}

void RenderScheduler::setNeedsRender() {
    if (state_->pending)
        return;
    state_->pending = true;
    std::weak_ptr<State> weak = state_;
    scheduler_.post([weak] {
        if (auto state = weak.lock()) {
            // pending is cleared before rendering, so a change made during the render posts a
            // fresh one.
            state->pending = false;
            state->render();
        }
    });
}

}  // namespace plumo
