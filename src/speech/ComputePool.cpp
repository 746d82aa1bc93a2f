/*
 * Splits one index range over a fixed set of worker threads plus the calling thread. runErased
 * publishes a job (call, body, count, chunk size) under mutex_ and bumps generation_; workers
 * waiting in work() see the change and, like the caller, claim chunks in runChunks by advancing
 * nextChunk_ under the lock. doneChunks_ counts finished chunks, and the thread finishing the last
 * one wakes the caller. Every wait goes through await, which spins briefly before sleeping and
 * counts sleepers so that notifications are skipped while nobody sleeps; jobMutex_ keeps jobs from
 * overlapping.
 */
#include "speech/ComputePool.h"

#include <algorithm>
#include <chrono>

namespace plumo {

namespace {

// How long a waiting thread keeps watching before it sleeps: longer than the
// gaps between the jobs of one transcription, short enough to cost nothing after it.
constexpr auto kWatchTime = std::chrono::microseconds(300);

// On x86 the pause instruction eases a spin loop on the core; elsewhere the thread yields.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

ComputePool& ComputePool::shared() {
    // hardware_concurrency may report 0, so at least one thread is used; the pool is built on the
    // first call.
    static ComputePool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

ComputePool::ComputePool(int threads) {
    // Slot 0 belongs to the calling thread, so a pool of N threads starts N-1 workers and a pool
    // of one starts none.
    for (int slot = 1; slot < threads; ++slot) workers_.emplace_back([this, slot] { work(slot); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Bumping the generation under the lock wakes every worker waiting for a change, and each
        // then sees stopping_ and returns.
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

template <class Done>
void ComputePool::await(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int& sleepers,
                        const Done& done) {
    // Spinning runs unlocked, checking the clock only every 64 spins; sleeping relocks and counts
    // itself in `sleepers`.
    if (done())
        return;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatchTime;
    for (int spins = 0; !done(); ++spins) {
        relax();
        if (spins % 64 == 63 && std::chrono::steady_clock::now() > until)
            break;
    }
    lock.lock();
    ++sleepers;
    signal.wait(lock, done);
    --sleepers;
}

void ComputePool::runChunks(int slot) {
    std::unique_lock lock(mutex_);
    while (nextChunk_ < chunks_) {
        const int chunk = nextChunk_++;
        // Copied before unlocking, since the next job may overwrite these once every chunk is
        // done.
        const auto call = call_;
        const auto* body = body_;
        // With count 10 and chunk size 4, chunk 2 covers [8, 10).
        const int begin = chunk * chunkSize_, end = std::min(count_, begin + chunkSize_);
        lock.unlock();
        call(body, begin, end, slot);
        lock.lock();
        if (doneChunks_.fetch_add(1) + 1 == chunks_ && sleepingCallers_ > 0)
            finished_.notify_all();
    }
}

void ComputePool::work(int slot) {
    unsigned seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The generation changes when a job is posted, and once more when the pool stops.
        await(lock, wake_, sleepingWorkers_, [&] { return generation_.load() != seen; });
        if (stopping_)
            return;
        // Remembering the generation keeps a worker from running the same job twice.
        seen = generation_.load();
        lock.unlock();
        runChunks(slot);
        lock.lock();
    }
}

void ComputePool::runErased(int count, int grain, Call call, const void* body) {
    if (count <= 0)
        return;
    // With count 1000 and grain 100 there are 10 parts, capped by ranges(); one part runs on the
    // caller without any locking.
    const int parts = std::clamp(count / std::max(1, grain), 1, ranges());
    if (parts == 1) {
        call(body, 0, count, 0);
        return;
    }
    std::lock_guard job(jobMutex_);
    {
        std::lock_guard lock(mutex_);
        call_ = call;
        body_ = body;
        count_ = count;
        // Count 10 in 6 parts gives chunk size 2 and 5 chunks; recounting the chunks leaves none
        // empty.
        chunkSize_ = (count + parts - 1) / parts;
        chunks_ = (count + chunkSize_ - 1) / chunkSize_;
        nextChunk_ = 0;
        doneChunks_.store(0);
        generation_.fetch_add(1);
        if (sleepingWorkers_ > 0)
            wake_.notify_all();
    }
    // The caller takes chunks too, then waits for those still running on workers.
    runChunks(0);
    // Only this thread writes chunks_, under jobMutex_, so it may read it freely.
    const int chunks = chunks_;
    std::unique_lock lock(mutex_);
    await(lock, finished_, sleepingCallers_, [&] { return doneChunks_.load() == chunks; });
    body_ = nullptr;
}

}  // namespace plumo
