#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace plumo {

// A named serial queue: one worker thread runs the submitted blocks one at a
// time, first in first out. Blocks receive a Context that only this queue can
// make, so that state confined to the queue (QueueConfined) can be reached only
// from inside one of its blocks. Destruction runs what is queued, then joins.
class SerialQueue {
  public:
    class Context {
      public:
        const SerialQueue& queue() const { return queue_; }

      private:
        friend class SerialQueue;
        explicit Context(const SerialQueue& q) : queue_(q) {}
        const SerialQueue& queue_;
    };
    using Block = std::function<void(const Context&)>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues the block and returns at once. Safe from any thread.
    void async(Block block);
    // Queues the block and waits until it has run. Never call from the queue itself.
    void sync(const Block& block);
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> blocks_;
    bool stopping_ = false;
    std::thread worker_;
};

// A value that only blocks of one serial queue may touch: the accessor demands
// the queue's Context.
template <class T>
class QueueConfined {
  public:
    template <class... Args>
    explicit QueueConfined(const SerialQueue& queue, Args&&... args)
        : queue_(queue), value_(std::forward<Args>(args)...) {}

    T& on(const SerialQueue::Context& context) {
        if (&context.queue() != &queue_)
            std::terminate();
        return value_;
    }

  private:
    const SerialQueue& queue_;
    T value_;
};

}  // namespace plumo
