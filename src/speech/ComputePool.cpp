#include "speech/ComputePool.h"

#include <cblas.h>

#include <algorithm>

namespace plumo {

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
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ComputePool::runChunks() {
    std::unique_lock lock(mutex_);
    while (nextChunk_ < chunks_) {
        const int chunk = nextChunk_++;
        const auto call = call_;
        const auto* body = body_;
        const int begin = chunk * chunkSize_, end = std::min(count_, begin + chunkSize_);
        lock.unlock();
        call(body, begin, end);
        lock.lock();
        if (++doneChunks_ == chunks_)
            finished_.notify_all();
    }
}

void ComputePool::work() {
    unsigned seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
            return;
        seen = generation_;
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
        call(body, 0, count);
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
        doneChunks_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    runChunks();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return doneChunks_ == chunks_; });
    body_ = nullptr;
}

void parallelGemm(bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
                  int ldb, float beta, float* c, int ldc) {
    // Below a few million multiply-adds a single core is faster than waking the others.
    const long work = static_cast<long>(m) * n * k;
    const int grain = work < 4'000'000 ? m : std::max(16, m / ComputePool::shared().threads());
    ComputePool::shared().run(m, grain, [&](int begin, int end) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, end - begin, n, k, alpha,
                    a + static_cast<std::size_t>(begin) * static_cast<std::size_t>(lda), lda, b, ldb, beta,
                    c + static_cast<std::size_t>(begin) * static_cast<std::size_t>(ldc), ldc);
    });
}

void parallelGemv(int m, int n, const float* a, int lda, const float* x, float beta, float* y) {
    // Below about half a million weights (the attention projections of the small models) waking the
    // workers costs more than it saves; the feed-forward layers and the logits pay.
    const long work = static_cast<long>(m) * n;
    const int grain = work < 500'000 ? m : std::max(64, m / ComputePool::shared().threads());
    ComputePool::shared().run(m, grain, [&](int begin, int end) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, end - begin, n, 1.0f,
                    a + static_cast<std::size_t>(begin) * static_cast<std::size_t>(lda), lda, x, 1, beta,
                    y + begin, 1);
    });
}

}  // namespace plumo
