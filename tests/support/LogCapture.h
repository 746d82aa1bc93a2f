/*
 * Installs a log sink in the constructor that appends each line as "channel: line" under a mutex,
 * and clears the sink in the destructor; lines() returns a copy, so a test can read while other
 * threads keep logging.
 */
#pragma once

#include "platform/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace plumo::test {

// Collects every diagnostic line while it exists ("system: ..." or "stdout: ...").
class LogCapture {
  public:
    LogCapture() {
        setLogSink([this](std::string_view channel, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(channel) + ": " + std::string(line));
        });
    }
    // Clearing the sink stops later logging from calling into a destroyed capture; copying is
    // deleted because the sink holds this object's address.
    ~LogCapture() { setLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace plumo::test
