#pragma once

#include "platform/Scheduler.h"

#include <QObject>
#include <QPointer>

namespace plumo {

// The main thread's Qt event loop. Work posted after the scheduler is gone is
// dropped.
class QtScheduler final : public Scheduler {
  public:
    QtScheduler();
    ~QtScheduler() override;

    void post(std::function<void()> work) override;
    void postAfter(Milliseconds delay, std::function<void()> work) override;
    std::unique_ptr<RepeatingTimer> scheduleRepeating(Milliseconds interval,
                                                      std::function<void()> work) override;
    bool isMainThread() const override;

  private:
    QObject* context_;
};

}  // namespace plumo
