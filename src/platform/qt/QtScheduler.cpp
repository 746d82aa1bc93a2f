/*
 * Runs work on the thread that owns a private QObject context, the thread that created the
 * scheduler. post queues a call on it, postAfter arms a precise single-shot timer on it, and
 * scheduleRepeating makes a coarse repeating QTimer parented to it. Deleting the context in the
 * destructor discards every queued call and timer aimed at it.
 */
#include "platform/qt/QtScheduler.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace plumo {
namespace {

class QtRepeatingTimer final : public RepeatingTimer {
  public:
    QtRepeatingTimer(QObject* parent, Milliseconds interval, std::function<void()> work)
        : timer_(new QTimer(parent)) {
        timer_->setInterval(static_cast<int>(interval.count()));
        timer_->setTimerType(Qt::CoarseTimer);
        // The timer is the connection's context, so the work can no longer fire once the timer is
        // deleted.
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(work));
        timer_->start();
    }
    ~QtRepeatingTimer() override { invalidate(); }

    void invalidate() override {
        if (timer_) {
            timer_->stop();
            // deleteLater rather than delete, because invalidate may run inside this timer's own
            // timeout.
            timer_->deleteLater();
            timer_ = nullptr;
        }
    }
    bool isValid() const override { return timer_ != nullptr; }

  private:
    // A QPointer becomes null if the parent context deletes the timer first, so invalidate and
    // isValid stay correct after the scheduler is gone.
    QPointer<QTimer> timer_;
};

}  // namespace

QtScheduler::QtScheduler() : context_(new QObject) {}

QtScheduler::~QtScheduler() {
    delete context_;
}

void QtScheduler::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtScheduler::postAfter(Milliseconds delay, std::function<void()> work) {
    if (isMainThread()) {
        QTimer::singleShot(delay, Qt::PreciseTimer, context_, std::move(work));
        return;
    }
    // Timers belong to the main thread: hop there first.
    post([this, delay, work = std::move(work)]() mutable {
        // By the time this runs the call is on the context's thread, where the timer can be
        // created.
        QTimer::singleShot(delay, Qt::PreciseTimer, context_, std::move(work));
    });
}

std::unique_ptr<RepeatingTimer> QtScheduler::scheduleRepeating(Milliseconds interval,
                                                               std::function<void()> work) {
    return std::make_unique<QtRepeatingTimer>(context_, interval, std::move(work));
}

bool QtScheduler::isMainThread() const {
    // The context's thread is the one that constructed the scheduler.
    return QThread::currentThread() == context_->thread();
}

}  // namespace plumo
