#include "speech/ComputePool.h"

#include <cblas.h>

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
    static ComputePool pool([] {
        openblas_set_num_threads(1);
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }());
    return pool;
}

ComputePool::ComputePool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

template <class Done>
void ComputePool::await(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int& sleepers,
                        const Done& done) {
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

void ComputePool::runChunks() {
    std::unique_lock lock(mutex_);
    while (nextChunk_ < chunks_) {
        const int chunk = nextChunk_++;
        const auto call = call_;
        const auto* body = body_;
        const int begin = chunk * chunkSize_, end = std::min(count_, begin + chunkSize_);
        lock.unlock();
        call(body, begin, end, chunk);  // ranges never outnumber the threads
        lock.lock();
        if (doneChunks_.fetch_add(1) + 1 == chunks_ && sleepingCallers_ > 0)
            finished_.notify_all();
    }
}

void ComputePool::work() {
    unsigned seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The generation changes when a job is posted, and once more when the pool stops.
        await(lock, wake_, sleepingWorkers_, [&] { return generation_.load() != seen; });
        if (stopping_)
            return;
        seen = generation_.load();
        lock.unlock();
        runChunks();
        lock.lock();
    }
}

void ComputePool::runErased(int count, int grain, Call call, const void* body) {
    if (count <= 0)
        return;
    const int parts = std::clamp(count / std::max(1, grain), 1, threads());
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
        chunkSize_ = (count + parts - 1) / parts;
        chunks_ = (count + chunkSize_ - 1) / chunkSize_;
        nextChunk_ = 0;
        doneChunks_.store(0);
        generation_.fetch_add(1);
        if (sleepingWorkers_ > 0)
            wake_.notify_all();
    }
    runChunks();
    // Only this thread writes chunks_, under jobMutex_, so it may read it freely.
    const int chunks = chunks_;
    std::unique_lock lock(mutex_);
    await(lock, finished_, sleepingCallers_, [&] { return doneChunks_.load() == chunks; });
    body_ = nullptr;
}

void parallelGemm(bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
                  int ldb, float beta, float* c, int ldc) {
    // Below a few million multiply-adds a single core is faster than sharing the work.
    const long work = static_cast<long>(m) * n * k;
    const int grain = work < 4'000'000 ? m : std::max(16, m / ComputePool::shared().threads());
    ComputePool::shared().run(m, grain, [&](int begin, int end) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, end - begin, n, k, alpha,
                    a + static_cast<std::size_t>(begin) * static_cast<std::size_t>(lda), lda, b, ldb, beta,
                    c + static_cast<std::size_t>(begin) * static_cast<std::size_t>(ldc), ldc);
    });
}

void parallelGemv(int m, int n, const float* a, int lda, const float* x, float beta, float* y) {
    // Below about half a million weights (the attention projections of the small models) sharing the
    // work costs more than it saves; the feed-forward layers and the logits pay.
    const long work = static_cast<long>(m) * n;
    const int grain = work < 500'000 ? m : std::max(64, m / ComputePool::shared().threads());
    ComputePool::shared().run(m, grain, [&](int begin, int end) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, end - begin, n, 1.0f,
                    a + static_cast<std::size_t>(begin) * static_cast<std::size_t>(lda), lda, x, 1, beta,
                    y + begin, 1);
    });
}

}  // namespace plumo
