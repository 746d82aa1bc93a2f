#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace plumo {

// The cores that the speech engine computes on: one worker per core besides
// the caller. Matrix products and element-wise passes are split into row
// ranges here; the product library runs single-threaded, so that no
// threads of its own compete with these. One job runs at a time; callers from
// several threads take turns.
//
// A transcription is a long series of short jobs (a decoder step is a few dozen
// of them), so a worker that has just finished one keeps watching for the next
// for a fraction of a millisecond before it sleeps: waking a sleeping thread
// costs more than many of these jobs take. Between transcriptions every worker sleeps.
class ComputePool {
  public:
    static ComputePool& shared();
    explicit ComputePool(int threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // The most ranges one run is split into; callers size their grains by it.
    int ranges() const { return threads() * kRangesPerThread; }
    // Runs body(begin, end) over [0, count) in ranges of at least `grain`, and
    // returns when every range has run. Nothing is allocated: the body is passed
    // by address. A body may also take a third argument, its slot: the number,
    // below threads(), of the thread that runs it, for scratch space of its own.
    //
    // The ranges outnumber the threads, and each thread takes the next one when
    // it is done, so that a core busy with something else holds up little.
    template <class Body>
    void run(int count, int grain, const Body& body) {
        runErased(
            count, grain,
            [](const void* b, int begin, int end, int slot) {
                if constexpr (std::is_invocable_v<const Body&, int, int, int>) {
                    (*static_cast<const Body*>(b))(begin, end, slot);
                } else {
                    (*static_cast<const Body*>(b))(begin, end);
                }
            },
            &body);
    }

  private:
    static constexpr int kRangesPerThread = 2;
    using Call = void (*)(const void* body, int begin, int end, int slot);
    void runErased(int count, int grain, Call call, const void* body);
    void work(int slot);
    void runChunks(std::uint32_t job, int slot);
    // Waits for `done` to hold: watches briefly, then sleeps on `signal`.
    template <class Done>
    void await(std::condition_variable& signal, std::atomic<int>& sleepers, const Done& done);

    // The claims word: the job's number, its count of ranges and how many of them are claimed,
    // so that one exchange checks all three at once.
    static std::uint32_t jobOf(std::uint64_t claims) { return static_cast<std::uint32_t>(claims >> 32); }
    static std::uint32_t rangesOf(std::uint64_t claims) { return (claims >> 16) & 0xffffu; }
    static std::uint32_t claimedOf(std::uint64_t claims) { return claims & 0xffffu; }

    // Threads take ranges and report them done through atomics alone, so that a
    // job of a few microseconds is not held up by a lock that all of them want.
    // The job's description is written while every range of the last job is
    // claimed, and stays until every range of its own is done; a thread reads it
    // only after claiming a range. Each group below has a cache line of its own:
    // the description is only read while a job runs, the job's number only
    // watched, while the claims and the count of ranges done are written by all.
    std::mutex jobMutex_;  // one job at a time
    alignas(64) std::atomic<Call> call_{nullptr};
    std::atomic<const void*> body_{nullptr};
    std::atomic<int> count_{0}, chunkSize_{0};
    // The number of the latest job, which waiting workers watch.
    alignas(64) std::atomic<std::uint32_t> posted_{0};
    std::atomic<bool> stopping_{false};
    alignas(64) std::atomic<std::uint64_t> claims_{0};
    alignas(64) std::atomic<int> doneChunks_{0};

    // Only for sleeping: a thread counts itself asleep under the mutex.
    std::mutex sleepMutex_;
    std::condition_variable wake_, finished_;
    std::atomic<int> sleepingWorkers_{0}, sleepingCallers_{0};
    std::vector<std::thread> workers_;
};

}  // namespace plumo
