#pragma once

#include <algorithm>
#include <thread>
#include <vector>

namespace plumo {

// Runs body(begin, end) over [0, count) split into contiguous ranges, one per
// core, and returns when all have run. Meant for the encoder's element-wise work
// (softmax rows, activations), which is large enough to pay for the threads.
template <class Body>
void parallelFor(int count, int minimumPerThread, const Body& body) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = std::clamp(count / std::max(1, minimumPerThread), 1, cores);
    if (threads <= 1) {
        body(0, count);
        return;
    }
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(threads - 1));
    const int step = (count + threads - 1) / threads;
    for (int t = 1; t < threads; ++t) {
        int begin = t * step, end = std::min(count, begin + step);
        if (begin < end) workers.emplace_back([&body, begin, end] { body(begin, end); });
    }
    body(0, std::min(count, step));
}

}  // namespace plumo
