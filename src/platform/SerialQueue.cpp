/*
 * One worker thread pops blocks from a deque guarded by a mutex and a condition variable. async
 * enqueues; sync enqueues and waits on a promise. The destructor sets stopping_ and joins.
 */
#include "platform/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace plumo {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void SerialQueue::async(Block block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const Block& block) {
    std::promise<void> done;
    // The references to block and done stay valid because sync returns only after done is set.
    async([&](const Context& context) {
        block(context);
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters; keep the end, which is the distinctive part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
    const Context context(*this);
    for (;;) {
        Block block;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
            // The worker leaves only when it is stopping and nothing is queued, so blocks queued
            // before destruction still run.
            if (blocks_.empty())
                return;
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        // The block runs outside the lock, so it can call async on this queue.
        block(context);
    }
}

}  // namespace plumo
