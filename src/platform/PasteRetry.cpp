/*
 * Polls an attempt until it succeeds or a deadline passes. start fixes the deadline once, and run
 * re-arms itself with Qt single-shot timers, so the wait spans turns of the event loop instead of
 * blocking it.
 */
#include "platform/PasteRetry.h"

#include "platform/Log.h"

#include <QTimer>

namespace plumo {

void PasteRetry::start(std::function<bool()> attempt) {
    run(std::move(attempt), std::chrono::steady_clock::now() + wait_);
}

void PasteRetry::run(std::function<bool()> attempt, std::chrono::steady_clock::time_point deadline) {
    if (attempt())
        return;
    // This is checked only after an attempt, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
        printLine("[Paste] A modifier key is still held; the text is on the clipboard but was not pasted.");
        return;
    }
    QTimer::singleShot(pollInterval,
                       [watch = lifetime_.watch(), attempt = std::move(attempt), deadline]() mutable {
                           // A timer that fires after the PasteRetry is gone gets null here and
                           // stops the chain.
                           if (PasteRetry* self = watch.get())
                               self->run(std::move(attempt), deadline);
                       });
}

}  // namespace plumo
