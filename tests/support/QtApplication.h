#pragma once

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace plumo::test {

// A QApplication on a chosen platform plugin ("offscreen", or "xcb" on the display
// in DISPLAY) for one test or suite. Qt allows one application object at a time;
// when one already runs on the same platform it is reused and left alone. The
// application gets no session bus.
class QtApplication {
  public:
    explicit QtApplication(const std::string& platform);
    ~QtApplication();
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

    // False when another application object on a different platform already runs
    // in this process.
    bool ok() const { return ok_; }
    std::string error() const { return error_; }

  private:
    std::unique_ptr<QApplication> owned_;
    bool ok_ = false;
    std::string error_;
};

// Processes Qt events until `done` holds or `timeout` passes; returns `done()`.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Processes Qt events for `duration`.
void processEventsFor(std::chrono::milliseconds duration);

}  // namespace plumo::test
