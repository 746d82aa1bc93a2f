#pragma once

// Inputs that the speech benchmarks share.

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace plumo::bench {

// Distinct made-up words, each a single token of a generated model's vocabulary,
// varied enough that the text does not look repetitive.
inline std::string madeUpWords(int words) {
    std::mt19937 random(11);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::string text;
    for (int i = 0; i < words; ++i) {
        text += ' ';
        const int length = 3 + static_cast<int>(random() % 6);
        for (int k = 0; k < length; ++k) text += letters[random() % letters.size()];
        text += letters[static_cast<std::size_t>(i) % letters.size()];
    }
    return text;
}

// Noise with a slow swell, loud enough that nothing takes it for silence.
inline std::vector<float> speechLikeNoise(std::size_t count) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] =
            noise(random) * static_cast<float>(0.6 + 0.4 * std::sin(static_cast<double>(i) * 0.0004));
    return samples;
}

// The processor, the ISA limits and bf16 setting in force, and the load average,
// for the record that goes with each figure.
inline std::string machineDescription() {
    std::string processor = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.starts_with("model name")) {
            processor = line.substr(line.find(':') + 2);
            break;
        }
    std::string load = "?";
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    std::string text = "Processor: " + processor + "; load average: " + load.substr(0, load.find(' ', 15));
    for (const char* name : {"ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA", "PLUMO_SPEECH_F32"})
        if (const char* value = std::getenv(name))
            text += std::string("; ") + name + "=" + value;
    return text;
}

}  // namespace plumo::bench
