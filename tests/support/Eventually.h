#pragma once

#include <chrono>
#include <thread>

namespace plumo::test {

// Waits until `condition` holds, checking every `poll`; false after `timeout`.
// For what another thread or process does, instead of sleeping a fixed time.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace plumo::test
