#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace plumo {

// Turns the polite termination signals (SIGTERM, SIGINT, SIGHUP) into a call on
// the main thread, so that quitting by signal takes the same way out as the
// menu. The signal handler only writes the signal's number to one end of a
// socket pair; the event loop reads the other end. One object at a time; the
// previous handlers come back when it goes.
class QuitSignals final : public QObject {
  public:
    explicit QuitSignals(std::function<void(int signal)> onSignal);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the socket pair or a handler could not be set up; the signals
    // then keep their default effect.
    bool ok() const { return ok_; }

  private:
    void drain();

    std::function<void(int)> onSignal_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ok_ = false;
};

}  // namespace plumo
