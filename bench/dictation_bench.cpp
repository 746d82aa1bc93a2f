// The wait the user sees: from the key release (stopRecording) to the text on the
// clipboard, for a 5-second recording, and the longest time the main thread is
// blocked meanwhile. The speech engine, converter, clipboard, overlay, defaults
// file and scheduler are the real ones; the model has the real sizes of tiny.en
// (random encoder, a decoder that answers a fixed twenty-word text, one token a
// word); only the microphone is a stand-in whose tap the benchmark feeds.
//
//   build/bench/dictation_bench [runs]

#include "BenchInputs.h"

#include "core/ProblemDescription.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"

#include "core/OverlayWindow.h"
#include "fakes/FakeAudioEngine.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeServices.h"
#include "platform/files/JsonFileDefaults.h"
#include "platform/pulse/SoxrConverter.h"
#include "platform/qt/QtClipboard.h"
#include "platform/qt/QtScheduler.h"
#include "speech/WhisperEngine.h"
#include "speech/kernels/ComputePool.h"
#include "support/ModelWriter.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace plumo;
using bench::madeUpWords;
using bench::speechLikeNoise;
using Clock = std::chrono::steady_clock;

// The fake engine's format and every buffer fed to the tap use this rate, so 5 s of recording is
// 240000 samples.
constexpr std::uint32_t kMicrophoneRate = 48000;
// 240000 samples divide into exactly 50 buffers of 4800, so every tap buffer of a run is full.
constexpr std::uint32_t kTapFrames = 4800;  // 100 ms
constexpr int kRecordingSeconds = 5;
// The first two runs go through the whole dictation but are left out of the results.
constexpr int kWarmUpRuns = 2;
// The count of made-up words in the generated model's fixed answer; the report's header prints it
// too.
constexpr int kWords = 20;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of the calling thread, in milliseconds.
double threadCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The real clipboard, noting when the text arrives.
class TimedClipboard final : public Clipboard {
  public:
    // Set by the run loop for each run to stamp the arrival time, cleared after; it fires after
    // the real clipboard has been given the text, whether or not it took it.
    std::function<void()> onSet;
    void clearContents() override { clipboard_.clearContents(); }
    bool setString(const std::string& text) override {
        const bool taken = clipboard_.setString(text);
        if (onSet)
            onSet();
        return taken;
    }

  private:
    QtClipboard clipboard_;
};

// The real engine, timing each transcription from the call to its result on the
// main thread (passing the result on costs one more turn of the main thread).
class TimedEngine final : public SpeechEngine {
  public:
    // lastMs refers to the factory's lastTranscriptionMs, so the factory has to outlive every
    // engine it makes.
    TimedEngine(Scheduler& scheduler, std::shared_ptr<SpeechEngine> engine, double& lastMs)
        : scheduler_(scheduler), engine_(std::move(engine)), lastMs_(lastMs) {}
    Async<Result<std::vector<SpeechEngineResult>>> transcribeAudio(std::vector<float> samples,
                                                                   SpeechDecodingOptions options) override {
        using Outcome = Result<std::vector<SpeechEngineResult>>;
        auto [async, resolver] = Async<Outcome>::make(scheduler_);
        engine_->transcribeAudio(std::move(samples), std::move(options))
            .then([start = Clock::now(), resolver, &lastMs = lastMs_](Outcome outcome) {
                // Overwritten by each transcription; the run loop reads it only after the text has
                // reached the clipboard.
                lastMs = milliseconds(Clock::now() - start);
                resolver.resolve(std::move(outcome));
            });
        return async;
    }

  private:
    Scheduler& scheduler_;
    std::shared_ptr<SpeechEngine> engine_;
    double& lastMs_;
};

class TimedEngineFactory final : public SpeechEngineFactory {
  public:
    // The wrapped real factory is given the same scheduler, so both stages resolve through it.
    explicit TimedEngineFactory(Scheduler& scheduler) : scheduler_(scheduler), factory_(scheduler) {}
    // The time of the most recent transcription, written through the reference each TimedEngine
    // holds.
    double lastTranscriptionMs = 0;

    Async<Result<std::shared_ptr<SpeechEngine>>> create(SpeechEngineConfiguration configuration) override {
        auto [async, resolver] = Async<Result<std::shared_ptr<SpeechEngine>>>::make(scheduler_);
        factory_.create(std::move(configuration))
            .then([this, resolver](Result<std::shared_ptr<SpeechEngine>> made) {
                // Only a successful engine is wrapped; an error passes through to the caller
                // unchanged.
                if (made)
                    made = std::shared_ptr<SpeechEngine>(
                        std::make_shared<TimedEngine>(scheduler_, made.value(), lastTranscriptionMs));
                resolver.resolve(std::move(made));
            });
        return async;
    }

  private:
    Scheduler& scheduler_;
    WhisperSpeechEngineFactory factory_;
};

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The deadline bounds the wait; done is rechecked between rounds of event processing.
    const auto deadline = Clock::now() + timeout;
    while (!done() && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // Returning done() rather than the loop's result lets a condition met right at the deadline
    // count as success.
    return done();
}

// Keeps the event loop turning for a fixed time so timers, the paste and the overlay's animation
// can run.
void runFor(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    runUntil([&] { return Clock::now() >= end; });
}

// latencyMs runs from stopRecording to the clipboard; longestBlockMs is the longest ticker gap;
// longestWorkMs the most main-thread CPU between ticks; engineMs the TimedEngine's figure.
struct Run {
    double latencyMs = 0;
    double longestBlockMs = 0;
    double longestWorkMs = 0;
    double engineMs = 0;
};

struct Percentiles {
    double median, worst;
};

// Sorts a copy; the median is the element at size/2, so for 10 runs it is the sixth smallest. The
// caller must pass a non-empty vector, which the results.empty() check guarantees.
Percentiles summary(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for a non-number, which max raises to 1; with the two warm-ups the loop runs
    // runs + 2 times.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // No display needed: the overlay and the clipboard live in this process.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application must exist before the clipboard, overlay and timer are made.
    QApplication app(argc, argv);

    // The process id in the name keeps simultaneous runs apart; the whole directory is removed at
    // the end.
    const auto root =
        std::filesystem::temp_directory_path() / ("plumo-dictation-bench-" + std::to_string(getpid()));
    // The resource lookup passed below maps a name and extension to root/name.extension, so a
    // request for Models with extension bundle finds this directory.
    const auto shipped = root / "Models.bundle" / TranscriptionManager::shippedModelName;
    const std::string text = madeUpWords(kWords);
    // false selects the English-only variant, as dimensionsOf passes !english for a ".en" name.
    if (auto written = writeFixedTextModel(shipped, text, tinyModelDimensions(false)); !written) {
        std::printf("could not write the model: %s\n", written.error().description.c_str());
        return 1;
    }

    // Stays 0 unless a run fails to start or delivers no text.
    int status = 0;
    {
        // These objects live in an inner block so all of them are destroyed before root is
        // removed.
        QtScheduler scheduler;
        JsonFileDefaults defaults(root / "defaults.json", scheduler);  // as Plumo writes it
        FakeAudioHardware audioHardware;
        FakeLoginItem loginItem;
        FakeMicrophoneAuthorization microphone;
        FakeAudioEngineFactory audioEngines;
        // Mono at the microphone rate, matching the buffers the run loop feeds to the tap.
        audioEngines.shared->format = {kMicrophoneRate, 1};
        SoxrConverterFactory audioConverters;
        // Wraps the real Whisper factory so each engine it makes records its transcription time.
        TimedEngineFactory speechEngines(scheduler);
        TimedClipboard clipboard;
        FakePasteKeystroke pasteKeystroke;
        OverlayManager overlay(scheduler);

        SettingsManager settings(defaults, audioHardware, loginItem);
        auto manager = TranscriptionManager::create(
            settings, TranscriptionManager::Dependencies{
                          scheduler, defaults, audioHardware, microphone, audioEngines, audioConverters,
                          speechEngines, clipboard, pasteKeystroke, overlay,
                          [&]() -> std::optional<std::filesystem::path> { return root / "Documents"; },
                          [&](std::string_view name,
                              std::string_view extension) -> std::optional<std::filesystem::path> {
                              // A resource that does not exist under root yields nullopt.
                              auto path = root / (std::string(name) + "." + std::string(extension));
                              if (!std::filesystem::exists(path))
                                  return std::nullopt;
                              return path;
                          }});
        // The run loop calls current().tap directly, so readiness also needs an audio engine with
        // its tap installed.
        const bool ready = runUntil([&] {
            return manager->modelState() == TranscriptionManager::ModelState::ready() &&
                   !audioEngines.engines.empty() && audioEngines.current().tap;
        });
        if (!ready) {
            std::printf("the model did not load: %s\n", manager->modelState().message.c_str());
            return 1;
        }

        // The longest gap between ticks of a 1-ms timer on the main thread, and the
        // most CPU the main thread spent between two ticks: on a busy machine a gap
        // can also be time the thread waited for a core.
        Clock::time_point lastTick;
        Clock::duration longestGap{};
        double lastCpu = 0, longestWork = 0;
        // Fires every millisecond while stopRecording's work is under way; the precise type keeps
        // Qt from coarsening the interval.
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const double cpu = threadCpuMilliseconds();
            // A gap covers time the main thread was busy or was waiting for a core, which is why
            // the CPU figure is kept beside it.
            longestGap = std::max(longestGap, now - lastTick);
            longestWork = std::max(longestWork, cpu - lastCpu);
            lastTick = now;
            lastCpu = cpu;
        });

        // The same 5 s of noise is fed on every run, so runs differ only in timing.
        const std::vector<float> recording =
            speechLikeNoise(std::size_t{kRecordingSeconds} * kMicrophoneRate);
        std::vector<Run> results;
        for (int i = 0; i < kWarmUpRuns + runs; ++i) {
            manager->startRecording();
            // Checked right away; a refused start ends the benchmark with status 1.
            if (!manager->isRecording()) {
                std::printf("recording did not start: %s\n", describe(manager->problem()).c_str());
                status = 1;
                break;
            }
            for (std::size_t at = 0; at < recording.size(); at += kTapFrames) {
                const auto frames =
                    static_cast<std::uint32_t>(std::min<std::size_t>(kTapFrames, recording.size() - at));
                AudioPCMBuffer buffer{
                    {kMicrophoneRate, 1},
                    frames,
                    {std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(at),
                                        recording.begin() + static_cast<std::ptrdiff_t>(at + frames))}};
                // Called on the main thread, standing in for the capture thread's hand-off.
                audioEngines.current().tap(buffer);
            }
            // An empty task run synchronously on the audio queue waits for every earlier append,
            // so the recording holds all 5 s before the key release.
            manager->audioCapture().queue().sync([](const SerialQueue::Context&) {});

            // A default time point means no text yet; onSet replaces it when the clipboard is set.
            Clock::time_point arrived{};
            clipboard.onSet = [&] { arrived = Clock::now(); };
            const auto released = Clock::now();
            // The ticker's baselines are reset just before it starts, so the first gap and CPU
            // share are measured from the key release.
            lastTick = released;
            lastCpu = threadCpuMilliseconds();
            longestGap = {};
            longestWork = 0;
            ticker.start();
            manager->stopRecording();
            // Waits up to the 60 s default of runUntil.
            const bool delivered = runUntil([&] { return arrived != Clock::time_point{}; });
            ticker.stop();
            clipboard.onSet = nullptr;
            // An empty transcription counts as a failure even when the clipboard was set.
            if (!delivered || manager->transcribedText().empty()) {
                std::printf("no text arrived: %s\n", describe(manager->problem()).c_str());
                status = 1;
                break;
            }
            if (i >= kWarmUpRuns)
                results.push_back({milliseconds(arrived - released), milliseconds(longestGap), longestWork,
                                   speechEngines.lastTranscriptionMs});
            // Let the paste and the overlay's fade-out finish before the next key press.
            runFor(std::chrono::milliseconds(400));
        }

        if (!results.empty()) {
            // afterEngine is latency minus engine time, so it also holds the time from the key
            // release until the engine is called.
            std::vector<double> latencies, blocks, work, engine, afterEngine;
            for (const Run& r : results) {
                afterEngine.push_back(r.latencyMs - r.engineMs);
                latencies.push_back(r.latencyMs);
                blocks.push_back(r.longestBlockMs);
                work.push_back(r.longestWorkMs);
                engine.push_back(r.engineMs);
            }
            const Percentiles latency = summary(latencies);
            const Percentiles block = summary(blocks);
            const Percentiles busy = summary(work);
            const Percentiles transcription = summary(engine);
            // The text shown is the last run's transcription.
            std::printf("Dictation of %d s, tiny.en sizes, %d words (\"%s\"), %d compute threads, %d runs\n",
                        kRecordingSeconds, kWords, manager->transcribedText().c_str(),
                        ComputePool::shared().threads(), static_cast<int>(results.size()));
            std::printf("%s\n", bench::machineDescription().c_str());
            std::printf("| figure | median | worst | target |\n|---|---|---|---|\n");
            std::printf("| key release to clipboard | %.0f ms | %.0f ms | <= 250 ms |\n", latency.median,
                        latency.worst);
            std::printf("| of which the speech engine | %.0f ms | %.0f ms | |\n", transcription.median,
                        transcription.worst);
            const Percentiles rest = summary(afterEngine);
            std::printf("| of which from the engine's answer to the clipboard | %.1f ms | %.1f ms | |\n",
                        rest.median, rest.worst);
            std::printf("| longest main-thread block | %.1f ms | %.1f ms | <= 16 ms |\n", block.median,
                        block.worst);
            std::printf("| most main-thread CPU between two ticks | %.1f ms | %.1f ms | |\n", busy.median,
                        busy.worst);
        }
        // Dropping the manager first and turning the loop for 50 ms lets its pending work finish
        // before the objects it uses are destroyed.
        manager.reset();
        runFor(std::chrono::milliseconds(50));
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(root, ec);
    return status;
}
