#pragma once

#include "platform/Observable.h"
#include "platform/Scheduler.h"

#include <functional>
#include <memory>
#include <vector>

namespace plumo {

// Re-renders a view after something it observes has changed. objectWillChange
// fires before the new value is stored, so the render is posted to the main
// thread's queue; any number of changes in one turn give one render. Renders
// posted after this object is gone do nothing.
class RenderScheduler {
  public:
    RenderScheduler(Scheduler& scheduler, std::function<void()> render);
    ~RenderScheduler();
    RenderScheduler(const RenderScheduler&) = delete;
    RenderScheduler& operator=(const RenderScheduler&) = delete;

    void observe(ObservableObject& object);
    void keep(Subscription subscription);
    void setNeedsRender();

  private:
    struct State {
        std::function<void()> render;
        bool pending = false;
    };
    Scheduler& scheduler_;
    std::shared_ptr<State> state_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace plumo
