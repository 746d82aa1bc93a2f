#include "speech/kernels/ComputePool.h"

#include <algorithm>
#include <chrono>

namespace plumo {

namespace {

// How long a waiting thread keeps watching before it sleeps: longer than the
// gaps between the jobs of one transcription, short enough to cost nothing after it.
constexpr auto kWatchTime = std::chrono::microseconds(300);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

ComputePool& ComputePool::shared() {
    static ComputePool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

ComputePool::ComputePool(int threads) {
    for (int slot = 1; slot < threads; ++slot) workers_.emplace_back([this, slot] { work(slot); });
}

ComputePool::~ComputePool() {
    stopping_.store(true);
    { std::lock_guard lock(sleepMutex_); }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

// A sleeper counts itself under the mutex before it tests `done` a last time, and
// whoever makes `done` true tests the count after doing so (both sequentially
// consistent), then passes through the mutex before notifying: so either the
// sleeper sees `done`, or the notification finds it waiting.
template <class Done>
void ComputePool::await(std::condition_variable& signal, std::atomic<int>& sleepers, const Done& done) {
    const auto until = std::chrono::steady_clock::now() + kWatchTime;
    for (int spins = 0; !done(); ++spins) {
        relax();
        if (spins % 64 == 63 && std::chrono::steady_clock::now() > until) {
            std::unique_lock lock(sleepMutex_);
            sleepers.fetch_add(1);
            signal.wait(lock, done);
            sleepers.fetch_sub(1);
            return;
        }
    }
}

void ComputePool::runChunks(std::uint32_t job, int slot) {
    std::uint64_t claims = claims_.load(std::memory_order_acquire);
    while (jobOf(claims) == job && claimedOf(claims) < rangesOf(claims)) {
        // A failed exchange reloads `claims`: another thread took the range.
        if (!claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            continue;
        // The range is ours, so the job cannot end, nor its description change, before we report it.
        const auto chunk = static_cast<int>(claimedOf(claims));
        const auto chunks = static_cast<int>(rangesOf(claims));
        const int chunkSize = chunkSize_.load(std::memory_order_relaxed);
        const int begin = chunk * chunkSize;
        const int end = std::min(count_.load(std::memory_order_relaxed), begin + chunkSize);
        call_.load(std::memory_order_relaxed)(body_.load(std::memory_order_relaxed), begin, end, slot);
        if (doneChunks_.fetch_add(1) + 1 == chunks && sleepingCallers_.load() > 0) {
            { std::lock_guard lock(sleepMutex_); }
            finished_.notify_all();
        }
        claims = claims_.load(std::memory_order_acquire);
    }
}

void ComputePool::work(int slot) {
    std::uint32_t seen = 0;
    for (;;) {
        await(wake_, sleepingWorkers_, [&] { return stopping_.load() || posted_.load() != seen; });
        if (stopping_.load())
            return;
        seen = posted_.load();
        runChunks(seen, slot);
    }
}

void ComputePool::runErased(int count, int grain, Call call, const void* body) {
    if (count <= 0)
        return;
    const int parts = std::clamp(count / std::max(1, grain), 1, std::min(ranges(), 0xffff));
    if (parts == 1) {
        call(body, 0, count, 0);
        return;
    }
    std::lock_guard job(jobMutex_);
    const int chunkSize = (count + parts - 1) / parts;
    const int chunks = (count + chunkSize - 1) / chunkSize;
    call_.store(call, std::memory_order_relaxed);
    body_.store(body, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    chunkSize_.store(chunkSize, std::memory_order_relaxed);
    doneChunks_.store(0, std::memory_order_relaxed);
    // Until this store every range of the last job is claimed, so no thread can take one while the
    // description above is being written.
    const std::uint32_t number = posted_.load() + 1;
    claims_.store(static_cast<std::uint64_t>(number) << 32 | static_cast<std::uint64_t>(chunks) << 16);
    posted_.store(number);  // wakes the watching workers
    if (sleepingWorkers_.load() > 0) {
        { std::lock_guard lock(sleepMutex_); }
        wake_.notify_all();
    }
    runChunks(number, 0);
    await(finished_, sleepingCallers_, [&] { return doneChunks_.load() == chunks; });
}

}  // namespace plumo
