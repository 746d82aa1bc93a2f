// The capture path per tap buffer: conversion of 4096 frames of 48 kHz stereo to
// 16 kHz mono and the hand-off to the audio queue, through the tap of the audio
// capture the transcription manager owns, with the real converter. Reports the CPU
// it takes per second of audio (all threads of the process, the audio queue's
// appends included) and the heap allocations per tap buffer.

#include "core/AudioCapture.h"
#include "fakes/FakeAudioEngine.h"
#include "platform/pulse/SoxrConverter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {

std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> outputBufferAllocations{0};
std::atomic<std::size_t> outputBufferBytes{0};  // the size an output buffer has; 0 = not counted

void* allocate(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t watched = outputBufferBytes.load(std::memory_order_relaxed);
    if (watched != 0 && size == watched)
        outputBufferAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace plumo {
namespace {

constexpr std::uint32_t kFrames = 4096;
constexpr AudioFormat kInput{48000, 2};

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The audio capture on a fake engine and the real converter, with its tap
// installed and a recording begun.
struct CaptureRig {
    FakeAudioEngineFactory engines;
    SoxrConverterFactory converters;
    AudioCapture capture{engines, converters, [] { return std::optional<std::string>(); }};

    CaptureRig() {
        engines.shared->format = kInput;
        capture.preconfigure();
        capture.begin();
    }
};

AudioPCMBuffer toneBuffer() {
    AudioPCMBuffer buffer{kInput, kFrames, std::vector<std::vector<float>>(kInput.channelCount)};
    for (auto& channel : buffer.channels) {
        channel.resize(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i)
            channel[i] = 0.5f * std::sin(2 * M_PI * 1000 * i / 48000.0);
    }
    return buffer;
}

void waitForAudioQueue(AudioCapture& capture) {
    capture.queue().sync([](const SerialQueue::Context&) {});
}

// One iteration = one tap buffer, as the capture thread hands it over.
void BM_CaptureTapBuffer(benchmark::State& state) {
    CaptureRig rig;
    auto tap = rig.engines.current().tap;
    auto buffer = toneBuffer();
    // Warm up: the resampler's first buffers set up its tables.
    for (int i = 0; i < 16; ++i) tap(buffer);
    waitForAudioQueue(rig.capture);

    auto capacity = static_cast<std::size_t>(kFrames * 16000.0 / 48000.0 + 1024);
    outputBufferBytes = capacity * sizeof(float);
    std::size_t allocationsBefore = allocations;
    std::size_t outputBuffersBefore = outputBufferAllocations;
    double cpuBefore = processCpuSeconds();
    for (auto _ : state) tap(buffer);
    waitForAudioQueue(rig.capture);
    double cpu = processCpuSeconds() - cpuBefore;
    std::size_t allocated = allocations - allocationsBefore;
    std::size_t outputBuffers = outputBufferAllocations - outputBuffersBefore;
    outputBufferBytes = 0;

    auto buffers = static_cast<double>(state.iterations());
    state.counters["allocs_per_buffer"] = static_cast<double>(allocated) / buffers;
    state.counters["output_buffers_per_buffer"] = static_cast<double>(outputBuffers) / buffers;
    double audioSeconds = buffers * kFrames / kInput.sampleRate;
    state.counters["audio_seconds"] = audioSeconds;
    // CPU of the whole process per second of audio, as a share of one core.
    state.counters["core_percent"] = 100 * cpu / audioSeconds;
    state.SetItemsProcessed(state.iterations() * kFrames);
}
// A fixed count (about four minutes of audio) keeps the recording's sample buffer realistic.
BENCHMARK(BM_CaptureTapBuffer)
    ->Iterations(3000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The converter alone, for comparison.
void BM_ConvertTapBuffer(benchmark::State& state) {
    auto converter = SoxrConverter::make(kInput, {16000, 1});
    auto buffer = toneBuffer();
    std::vector<float> output(kFrames / 3 + 1024);
    for (int i = 0; i < 16; ++i)
        (void)converter->convert(buffer, output.data(), static_cast<std::uint32_t>(output.size()));
    std::size_t allocationsBefore = allocations;
    for (auto _ : state) {
        auto n = converter->convert(buffer, output.data(), static_cast<std::uint32_t>(output.size()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["allocs_per_buffer"] =
        static_cast<double>(allocations - allocationsBefore) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ConvertTapBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plumo

BENCHMARK_MAIN();
