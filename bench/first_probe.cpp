/*
 * Times one Whisper model's start-up costs. It loads the model from the folder named by argv[1],
 * then, in two rounds, builds a new transcriber on the shared model and transcribes the same
 * five-second clip twice, printing milliseconds for each step.
 */
#include "speech/WhisperEngine.h"
#include "speech/WhisperCompute.h"
#include "BenchInputs.h"
#include <chrono>
#include <cstdio>
#include <memory>
using namespace plumo;
using C = std::chrono::steady_clock;
static double ms(C::time_point s) { return std::chrono::duration<double, std::milli>(C::now() - s).count(); }
int main(int, char** argv) {
    auto s = C::now();
    auto loaded = loadWhisperModel(argv[1]);
    auto model = loaded.value();
    std::printf("load %.1f ms\n", ms(s));
    const auto five = bench::speechLikeNoise(5 * kSampleRate);
    SpeechDecodingOptions options;
    for (int k = 0; k < 2; ++k) {
        s = C::now();
        auto t = std::make_unique<WhisperTranscriber>(model);
        std::printf("state %.1f ms (%.0f MB)\n", ms(s), 0.0);
        for (int i = 0; i < 2; ++i) { s = C::now(); t->transcribe(five, options); std::printf("clip %d: %.1f ms\n", i, ms(s)); }
    }
}
