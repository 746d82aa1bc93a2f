// Speed and memory of the speech engine on models with the real sizes of tiny,
// base, small and the 128-mel large-v3 layout. Weights are generated (random
// encoder, a decoder that answers a fixed 40-word text), so the arithmetic is
// exactly that of the real models. Each model is written once and measured in
// a child process of its own, so that peak memory belongs to the engine alone:
// first the load, the prewarming the engine does after it and one 5-s
// dictation, whose peak resident memory is the figure that counts, then the
// stages alone.
//
//   speech_bench [--keep DIR] [--f16] [--short] [model...]
//
// Models: tiny.en tiny base.en base small.en small large-v3 (default: tiny.en
// base.en). --keep writes the models into DIR once and reuses them; --f16
// writes half-precision files (large-v3 is always half precision, as on the hub).
// --short measures the load, the dictation and 20 decoding steps only (for
// large models on a loaded machine); the other columns are then empty. The
// time per token is the median of rounds of 100 decoding steps (with --short,
// of 20), each round from the start of a sequence.
#include "BenchInputs.h"
#include "ModelSizes.h"

#include "speech/WhisperEngine.h"
#include "speech/kernels/ComputePool.h"
#include "speech/kernels/MatrixProduct.h"
#include "support/ModelWriter.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace plumo;
using bench::dimensionsOf;
using bench::madeUpWords;
using bench::speechLikeNoise;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
double median(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(millisecondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class F>
int inChild(F&& f) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int code = f();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int measure(const std::string& name, const std::filesystem::path& folder, bool brief) {
    auto loadStart = Clock::now();
    auto loaded = loadWhisperModel(folder);
    if (!loaded) {
        std::printf("%s: %s\n", name.c_str(), loaded.error().description.c_str());
        return 1;
    }
    const double loadMs = millisecondsSince(loadStart);
    auto model = loaded.value();
    const double afterLoadMb = peakMegabytes();

    // The dictation: a 5-s clip on the transcriber the engine makes and prewarms
    // after the load, as after the first key release.
    SpeechDecodingOptions options;
    std::size_t words = 0;
    const auto five = speechLikeNoise(5 * kSampleRate);
    double prewarmMs = 0, dictationMs = 0;
    {
        auto start = Clock::now();
        WhisperTranscriber transcriber(model);
        transcriber.prewarm();
        prewarmMs = millisecondsSince(start);
        start = Clock::now();
        words = transcriber.transcribe(five, options).at(0).tokens.size();
        dictationMs = millisecondsSince(start);
    }
    const double dictationPeakMb = peakMegabytes();

    // Then the clips again and the stages alone.
    double fiveMs = NAN, thirtyMs = NAN, melMs = NAN, encoderMs = NAN;
    if (!brief) {
        WhisperTranscriber transcriber(model);
        fiveMs = median(3, [&] { transcriber.transcribe(five, options); });
        const auto thirty = speechLikeNoise(30 * kSampleRate);
        thirtyMs = median(3, [&] { transcriber.transcribe(thirty, options); });
    }
    const auto window = speechLikeNoise(kWindowSamples);
    WhisperState state(*model);
    encodeWindow(*model, state, window);  // warm up
    if (!brief) {
        melMs = median(3, [&] { state.spectrogram.compute(window, state.mel, state.scratch); });
        encoderMs = median(3, [&] { encodeWindow(*model, state, window); });
    }

    // A step is short and the machine's memory is shared: the median of many rounds is steadier.
    const int steps = brief ? 20 : 100;
    const int prompt[] = {model->vocabulary.startOfTranscript, model->vocabulary.noTimestamps};
    const double tokenMs = median(brief ? 5 : 9,
                                  [&] {
                                      state.cachedTokens = 0;
                                      decodeTokens(*model, state, prompt);
                                      for (int i = 0; i < steps; ++i) {
                                          const int token = 300 + i;
                                          decodeTokens(*model, state, std::span(&token, 1));
                                      }
                                  }) /
                           steps;

    const double weightsMb = static_cast<double>(model->weightBytes) / (1024.0 * 1024.0);
    std::printf(
        "| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f |\n",
        name.c_str(), loadMs, prewarmMs, dictationMs, melMs, encoderMs, tokenMs, fiveMs, thirtyMs, weightsMb,
        afterLoadMb, dictationPeakMb, peakMegabytes());
    const auto precision = model->arithmetic;
    std::printf("|   (%zu tokens per clip; layers: %s, %s) |\n", words,
                productKernelName(94, model->sizes.dModel, model->sizes.encoderFfn, precision).c_str(),
                precision == ProductPrecision::bf16 ? "bf16" : "f32");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    std::optional<std::filesystem::path> keep;
    bool half = false, brief = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else if (arg == "--f16") {
            half = true;
        } else if (arg == "--short") {
            brief = true;
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty())
        names = {"tiny.en", "base.en"};
    const auto root = keep.value_or(std::filesystem::temp_directory_path() /
                                    ("plumo-speech-bench-" + std::to_string(getpid())));
    std::printf("Speech engine on %d threads\n", static_cast<int>(std::thread::hardware_concurrency()));
    std::printf("%s\n\n", bench::machineDescription().c_str());
    std::printf(
        "| model | load ms | prewarm ms | 5-s dictation ms (first) | mel ms | encoder ms / 30-s window | "
        "decoder ms / "
        "token | "
        "5-s clip ms | 30-s clip ms | weights MB as F32 | peak RSS MB after load | peak RSS MB after the "
        "dictation | peak RSS MB at the end |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const auto& name : names) {
        const auto dims = dimensionsOf(name, half);
        if (!dims) {
            std::printf("%s: no such model\n", name.c_str());
            ++failures;
            continue;
        }
        const auto folder = root / (name + (dims->dtype == TensorType::f16 ? "-f16" : ""));
        if (!std::filesystem::exists(folder / "model.safetensors"))
            failures += inChild([&] {
                auto written = writeFixedTextModel(folder, madeUpWords(40), *dims);
                if (!written)
                    std::printf("%s: %s\n", name.c_str(), written.error().description.c_str());
                return written ? 0 : 1;
            });
        failures += inChild([&] { return measure(name, folder, brief); });
    }
    if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return failures == 0 ? 0 : 1;
}
