// Speed and memory of the speech engine on models with the real sizes of tiny
// and base. Weights are generated (random encoder, a decoder that answers a
// fixed 40-word text), so the arithmetic is exactly that of the real models.
// Each model is written and measured in its own child process, so that peak
// memory belongs to the engine alone.
#include "BenchInputs.h"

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
#include <filesystem>
#include <random>
#include <string>

namespace {

using namespace plumo;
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

int measure(const std::string& name, const std::filesystem::path& folder) {
    auto loadStart = Clock::now();
    auto loaded = loadWhisperModel(folder);
    if (!loaded) {
        std::printf("%s: %s\n", name.c_str(), loaded.error().description.c_str());
        return 1;
    }
    const double loadMs = millisecondsSince(loadStart);
    auto model = loaded.value();
    const auto window = speechLikeNoise(kWindowSamples);

    // The clips first, then the stages alone on a state of their own made after the clips' is gone.
    SpeechDecodingOptions options;
    std::size_t words = 0;
    double fiveMs = 0, thirtyMs = 0;
    {
        WhisperTranscriber transcriber(model);
        auto clip = [&](std::size_t seconds) {
            const auto audio = speechLikeNoise(seconds * kSampleRate);
            return median(3, [&] { words = transcriber.transcribe(audio, options).at(0).tokens.size(); });
        };
        fiveMs = clip(5);
        thirtyMs = clip(30);
    }
    WhisperState state(*model);

    encodeWindow(*model, state, window);  // warm up
    const double melMs = median(3, [&] { state.spectrogram.compute(window, state.mel, state.scratch); });
    const double encoderMs = median(3, [&] { encodeWindow(*model, state, window); });

    const int steps = 100;
    const int prompt[] = {model->vocabulary.startOfTranscript, model->vocabulary.noTimestamps};
    const double tokenMs = median(3,
                                  [&] {
                                      state.cachedTokens = 0;
                                      decodeTokens(*model, state, prompt);
                                      for (int i = 0; i < steps; ++i) {
                                          const int token = 300 + i;
                                          decodeTokens(*model, state, std::span(&token, 1));
                                      }
                                  }) /
                           steps;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double weightsMb = static_cast<double>(model->weightBytes) / (1024.0 * 1024.0);
    std::printf("| %s | %.0f | %.0f | %.0f | %.2f | %.0f | %.0f | %.0f | %.0f | %.2f |\n", name.c_str(),
                loadMs, melMs, encoderMs, tokenMs, fiveMs, thirtyMs, weightsMb, peakMb, peakMb / weightsMb);
    std::printf(
        "|   (%zu tokens per clip; products of many rows: %s, %s) |\n", words,
        productKernelName(94, model->sizes.dModel, model->sizes.encoderFfn, packedProductPrecision()).c_str(),
        packedProductPrecision() == ProductPrecision::bf16 ? "bf16" : "f32");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";  // a model name to measure alone
    const auto root =
        std::filesystem::temp_directory_path() / ("plumo-speech-bench-" + std::to_string(getpid()));
    std::printf("Speech engine on %d threads\n", static_cast<int>(std::thread::hardware_concurrency()));
    std::printf("%s\n\n", bench::machineDescription().c_str());
    std::printf(
        "| model | load ms | mel ms | encoder ms / 30-s window | decoder ms / token | 5-s clip ms | "
        "30-s clip ms | weights MB | peak RSS MB | peak / weights |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    struct Model {
        std::string name;
        ModelDimensions dims;
    };
    const Model models[] = {{"tiny.en", tinyModelDimensions(false)}, {"base.en", baseModelDimensions(false)}};
    int failures = 0;
    for (const auto& m : models) {
        if (!only.empty() && m.name != only)
            continue;
        const auto folder = root / m.name;
        failures += inChild([&] {
            auto written = writeFixedTextModel(folder, madeUpWords(40), m.dims);
            if (!written)
                std::printf("%s: %s\n", m.name.c_str(), written.error().description.c_str());
            return written ? 0 : 1;
        });
        failures += inChild([&] { return measure(m.name, folder); });
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
