#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace plumo {

// The cores that the speech engine computes on: one sleeping worker per core
// besides the caller. Matrix products and element-wise passes are split into
// row ranges here; the BLAS library itself runs single-threaded, so that no
// threads spin between products. One job runs at a time; callers from several
// threads take turns.
class ComputePool {
  public:
    static ComputePool& shared();
    explicit ComputePool(int threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // Runs body(begin, end) over [0, count) in ranges of at least `grain`, and
    // returns when every range has run. Nothing is allocated: the body is passed by address.
    template <class Body>
    void run(int count, int grain, const Body& body) {
        runErased(
            count, grain,
            [](const void* b, int begin, int end) { (*static_cast<const Body*>(b))(begin, end); }, &body);
    }

  private:
    using Call = void (*)(const void* body, int begin, int end);
    void runErased(int count, int grain, Call call, const void* body);
    void work();
    void runChunks();

    std::mutex jobMutex_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    Call call_ = nullptr;
    const void* body_ = nullptr;
    int count_ = 0, chunkSize_ = 0, chunks_ = 0, nextChunk_ = 0, doneChunks_ = 0;
    unsigned generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Row-split single-precision products on the shared pool (row-major).
// C[m][n] = alpha * A[m][k] · op(B) + beta * C, op(B) = Bᵀ when transB ([n][k]), else B ([k][n]).
void parallelGemm(bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
                  int ldb, float beta, float* c, int ldc);
// y[m] = A[m][n] · x + beta * y
void parallelGemv(int m, int n, const float* a, int lda, const float* x, float beta, float* y);

}  // namespace plumo
