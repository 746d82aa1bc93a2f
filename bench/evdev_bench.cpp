// The evdev key monitor under a flood: a burst of 100,000 recorded input events
// (a held Right Ctrl repeating, each repeat in its own frame) through a pipe, read
// by the monitor from the Qt event loop as a keyboard's stream would be. Reports
// the main thread's CPU time per event; the writer runs on its own thread and is
// not counted. Also the state machine alone, per event.

#include "platform/input/EvdevKeyFlagsMonitor.h"
#include "platform/input/EvdevKeyState.h"
#include "support/input/PipeKeyboards.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <ctime>
#include <thread>
#include <vector>

namespace {

using namespace plumo;

constexpr std::size_t burstEvents = 100000;

// Press, repeats with their SYN_REPORTs, release: `count` events in all.
std::vector<input_event> heldKeyBurst(std::size_t count) {
    std::vector<input_event> events = test::keyFrame(KEY_RIGHTCTRL, 1);
    while (events.size() + 4 <= count) {
        events.push_back(test::keyEvent(KEY_RIGHTCTRL, 2));
        events.push_back(test::synReport());
    }
    while (events.size() + 2 < count) events.push_back(test::synReport());
    const auto release = test::keyFrame(KEY_RIGHTCTRL, 0);
    events.insert(events.end(), release.begin(), release.end());
    return events;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_MonitorBurstThroughPipe(benchmark::State& state) {
    const std::vector<input_event> burst = heldKeyBurst(burstEvents);
    double cpu = 0;
    for (auto _ : state) {
        test::PipeKeyboards keyboards;
        EvdevKeyFlagsMonitor monitor(keyboards);
        const std::string node = keyboards.add("keyboard");
        int deliveries = 0;
        auto token = monitor.addGlobalMonitor([&](const FlagsChangedEvent&) { ++deliveries; });
        if (!token) {
            state.SkipWithError("the monitor was refused");
            return;
        }
        const double start = threadCpuSeconds();
        std::thread writer([&] { keyboards.write(node, burst); });
        while (deliveries < 2) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        cpu += threadCpuSeconds() - start;
        writer.join();
        benchmark::DoNotOptimize(deliveries);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
    state.counters["main_cpu_ns_per_event"] =
        cpu * 1e9 / static_cast<double>(state.iterations() * burst.size());
    state.counters["main_cpu_ms_per_burst"] = cpu * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MonitorBurstThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateMachineAlone(benchmark::State& state) {
    const std::vector<input_event> burst = heldKeyBurst(burstEvents);
    for (auto _ : state) {
        EvdevKeyState keys;
        keys.addDevice(1, {}, {});
        int changes = 0;
        for (const input_event& event : burst)
            changes += keys.handle(1, event) != EvdevKeyState::Change::none ? 1 : 0;
        benchmark::DoNotOptimize(changes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
}
BENCHMARK(BM_StateMachineAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
