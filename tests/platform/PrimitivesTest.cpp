/*
 * Pins down how the small observation and concurrency primitives behave. These are Published
 * values with their ObservableObject owner, Signal subscriptions, the VirtualScheduler fake that
 * stands in for a controllable main thread, SerialQueue with QueueConfined data, and coroutine
 * Task with Async results. The Task and Async tests run on a VirtualScheduler, so nothing resumes
 * until the test drives it with runUntilIdle, runUntil or advance. That is how they show that work
 * handed over from another thread waits for the main thread's turn.
 */
#include "platform/Observable.h"
#include "platform/SerialQueue.h"
#include "platform/Task.h"
#include "fakes/VirtualScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace plumo {
namespace {

// A minimal owner whose single Published value records each didSet in the shared log, so the tests
// can see where that callback falls among the others.
struct Owner : ObservableObject {
    std::vector<std::string> log;
    // The value starts at 1. The callback reads value(), so the log shows what is stored by the
    // time didSet runs.
    Published<int> value{*this, 1, [this] { log.push_back("didSet " + std::to_string(value())); }};
};

TEST(Published, AnnouncesWillChangeThenDeliversNewValueBeforeStoring) {
    Owner owner;
    auto willChange = owner.objectWillChange.subscribe(
        [&] { owner.log.push_back("will " + std::to_string(owner.value())); });
    auto sub = owner.value.subscribe([&](const int& v) {
        owner.log.push_back("got " + std::to_string(v) + " while " + std::to_string(owner.value()));
    });
    owner.value.set(2);
    owner.value.set(2);  // an equal value is announced all the same
    // subscribe first delivers the current 1. Each set then fires objectWillChange, hands the new
    // value to subscribers while value() still returns the old one, and only then stores it and
    // runs didSet.
    EXPECT_EQ(owner.log, (std::vector<std::string>{"got 1 while 1", "will 1", "got 2 while 1", "didSet 2",
                                                   "will 2", "got 2 while 2", "didSet 2"}));
}

TEST(Published, DroppingTheTokenCancelsAndSkippingSubscriptionSeesOnlyChanges) {
    Owner owner;
    std::vector<int> all, changes;
    {
        // Both tokens live only in this block. subscribe also delivers the current value;
        // subscribeToChanges does not.
        auto a = owner.value.subscribe([&](const int& v) { all.push_back(v); });
        auto c = owner.value.subscribeToChanges([&](const int& v) { changes.push_back(v); });
        owner.value.set(5);
    }
    // The tokens are gone by now, so 6 reaches neither list.
    owner.value.set(6);
    EXPECT_EQ(all, (std::vector<int>{1, 5}));
    EXPECT_EQ(changes, (std::vector<int>{5}));
}

TEST(Signal, ASubscriberCancelledDuringAnEmissionIsNotCalledAfterwards) {
    Signal<int> signal;
    Subscription second;
    std::vector<std::string> calls;
    // The first subscriber resets the second's token in the middle of send.
    auto first = signal.subscribe([&](const int&) {
        calls.push_back("first");
        second.reset();
    });
    second = signal.subscribe([&](const int&) { calls.push_back("second"); });
    signal.send(1);
    // The second subscriber was still registered when the emission began, yet once cancelled it
    // must not be called.
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    // The cancelled subscription is removed from the signal, not merely skipped.
    EXPECT_EQ(signal.subscriberCount(), 1u);
}

TEST(VirtualScheduler, RunsWorkInDueOrderAndPostingOrderAndOnlyWhenTimeAdvances) {
    VirtualScheduler scheduler;
    std::vector<std::string> order;
    // This is posted first but is due at 300 ms, so the two zero-delay posts run before it, in the
    // order they were posted.
    scheduler.postAfter(Milliseconds(300), [&] { order.push_back("c@300"); });
    scheduler.post([&] { order.push_back("a@0"); });
    scheduler.post([&] {
        order.push_back("b@0");
        // This is scheduled from inside a running task, so its 50 ms counts from the virtual time
        // then, which is 0.
        scheduler.postAfter(Milliseconds(50), [&] { order.push_back("d@50"); });
    });
    // runUntilIdle runs only the work due now and does not move time, so the 50 ms and 300 ms
    // items wait.
    scheduler.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"a@0", "b@0"}));
    // Advancing to 299 ms passes 50 but not 300. One more millisecond reaches exactly 300, which
    // shows that an item due at the current time runs.
    scheduler.advance(Milliseconds(299));
    EXPECT_EQ(order.back(), "d@50");
    scheduler.advance(Milliseconds(1));
    EXPECT_EQ(order.back(), "c@300");
    EXPECT_EQ(scheduler.now(), Milliseconds(300));
}

TEST(VirtualScheduler, RepeatingTimerFiresEveryIntervalUntilInvalidated) {
    VirtualScheduler scheduler;
    std::vector<long> firings;
    auto timer =
        scheduler.scheduleRepeating(Milliseconds(600), [&] { firings.push_back(scheduler.now().count()); });
    // In 1900 ms the timer fires at 600, 1200 and 1800. The next firing, at 2400, lies past the
    // end.
    scheduler.advance(Milliseconds(1900));
    EXPECT_EQ(firings, (std::vector<long>{600, 1200, 1800}));
    timer->invalidate();
    // After invalidate, no firing happens however far time moves.
    scheduler.advance(Milliseconds(5000));
    EXPECT_EQ(firings.size(), 3u);
    EXPECT_FALSE(timer->isValid());
}

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnThread) {
    SerialQueue queue("com.plumo.test");
    // The vector can be reached only through a queue Context. The shared_ptr keeps it alive in
    // every queued block.
    auto confined = std::make_shared<QueueConfined<std::vector<int>>>(queue);
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) {
        // Each block captures its own i by value. worker is written on the queue's thread and read
        // only after the sync below.
        queue.async([confined, i, &worker](const SerialQueue::Context& context) {
            confined->on(context).push_back(i);
            worker = std::this_thread::get_id();
        });
    }
    std::vector<int> seen;
    // The queue is serial, so sync runs after the hundred earlier blocks and seen holds them all
    // in posting order.
    queue.sync([&](const SerialQueue::Context& context) { seen = confined->on(context); });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    // The blocks ran on a thread other than the test's.
    EXPECT_NE(worker, std::this_thread::get_id());
}

// Logs before suspending and again on resume, together with which thread it resumed on, so the
// test can tell the two halves apart.
Task addAfterAwait(VirtualScheduler& scheduler, Async<int> value, std::vector<std::string>& log) {
    log.push_back("start");
    int v = co_await value;
    log.push_back("resumed " + std::to_string(v) + (scheduler.isMainThread() ? " on main" : " elsewhere"));
}

// Awaits another Task, so completion must pass from the inner coroutine to the outer one.
Task outer(VirtualScheduler& scheduler, Async<int> value, std::vector<std::string>& log) {
    co_await addAfterAwait(scheduler, value, log);
    log.push_back("outer done");
}

TEST(Task, AwaitsAWorkerResultAndResumesOnTheMainThreadInsideTheSchedulersTurn) {
    VirtualScheduler scheduler;
    std::vector<std::string> log;
    // make pairs a value that is not yet resolved with the resolver that completes it. Both are
    // tied to this scheduler.
    auto [value, resolver] = Async<int>::make(scheduler);
    Task task = outer(scheduler, value, log);
    // The coroutine ran straight away up to its first co_await and suspended there.
    EXPECT_EQ(log, std::vector<std::string>{"start"});
    // The value is resolved from a separate thread, the way a worker hands back a result.
    std::thread worker([resolver = resolver] { resolver.resolve(42); });
    worker.join();
    EXPECT_FALSE(task.done());  // nothing runs until the main thread serves its queue
    // The scheduler is served until the task finishes. ASSERT on the result fails the test if it
    // never finishes.
    ASSERT_TRUE(scheduler.runUntil([&] { return task.done(); }));
    EXPECT_EQ(log, (std::vector<std::string>{"start", "resumed 42 on main", "outer done"}));
}

TEST(Task, AnAlreadyResolvedValueContinuesWithoutSuspending) {
    VirtualScheduler scheduler;
    std::vector<std::string> log;
    // Async::ready makes a value that is already resolved with 7.
    Task task = outer(scheduler, Async<int>::ready(scheduler, 7), log);
    // The task is done at once, with no scheduler turn, because nothing suspended.
    EXPECT_TRUE(task.done());
    EXPECT_EQ(log.back(), "outer done");
}

Task waitNextTurn(VirtualScheduler& scheduler, bool& ran) {
    // Suspends and leaves the rest for a later scheduler turn even though nothing from another
    // thread is awaited.
    co_await nextTurn(scheduler);
    ran = true;
}

TEST(Task, NextTurnDefersTheRestUntilTheCallerHasReturned) {
    VirtualScheduler scheduler;
    bool ran = false;
    Task task = waitNextTurn(scheduler, ran);
    EXPECT_FALSE(ran);
    scheduler.runUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(task.done());
}

TEST(Async, ThenDeliversOnTheMainThreadOnce) {
    VirtualScheduler scheduler;
    auto [value, resolver] = Async<std::string>::make(scheduler);
    std::vector<std::string> got;
    // then is registered before the value resolves, and delivery waits for a scheduler turn.
    value.then([&](std::string s) { got.push_back(s); });
    resolver.resolve("first");
    resolver.resolve("second");  // a second resolution is ignored
    // Only now does the callback run, and it runs once, with the first value.
    scheduler.runUntilIdle();
    EXPECT_EQ(got, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace plumo
