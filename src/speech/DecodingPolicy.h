#pragma once

#include "platform/SpeechEngine.h"
#include "speech/Tokenizer.h"
#include "speech/WhisperModel.h"

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace plumo {

// The decoder as the policy sees it: a sequence of tokens that grows, and the
// logits for the token that follows. The model's implementation runs the
// network; tests script the logits.
class TokenDecoder {
  public:
    virtual ~TokenDecoder() = default;
    // Forgets the tokens fed so far; the window's audio stays.
    virtual void restart() = 0;
    // Appends tokens and returns the logits after the last of them. With
    // `afterFirst`, it also receives the logits after the first of them.
    virtual std::span<const float> feed(std::span<const int> tokens,
                                        std::span<const float>* afterFirst = nullptr) = 0;
    // The most tokens the sequence may hold.
    virtual int contextLimit() const = 0;
};

// The outcome of one window, with what the policy decided on the way.
struct WindowTranscript {
    std::string text;
    std::string language;  // the language decoded in ("de"), empty when unknown
    std::vector<int> tokens;
    double temperature = 0;
    double averageLogProbability = 0;
    double firstTokenLogProbability = 0;
    double compressionRatio = 0;
    double noSpeechProbability = 0;
    int attempts = 0;
    bool silence = false;  // dropped by no-speech detection: no text
};

// The gzip-style compression ratio of a text: its length over its deflated
// length. Repetitive output compresses well and scores high.
double compressionRatio(std::string_view text);

// How one window is decoded: the prompt, language detection, token suppression,
// greedy or top-K sampling, the temperature fallback and no-speech detection,
// all taken from SpeechDecodingOptions. It knows nothing of the network.
class DecodingPolicy {
  public:
    DecodingPolicy(const WhisperVocabulary& vocabulary, const Tokenizer& tokenizer, int vocabularySize,
                   SpeechDecodingOptions options);

    // Decodes the window that `decoder` holds. `seed` makes sampling repeatable.
    WindowTranscript decodeWindow(TokenDecoder& decoder, std::uint32_t seed);
    // The language token with the highest logit after the start of transcript.
    std::string detectLanguage(TokenDecoder& decoder);
    // The tokens fed before the first sampled one.
    std::vector<int> prompt(const std::string& language) const;
    const SpeechDecodingOptions& options() const { return options_; }

  private:
    struct Attempt {
        std::vector<int> tokens;
        double sumLogProbability = 0;
        double firstLogProbability = 0;
        double noSpeechProbability = 0;
    };
    void sample(TokenDecoder& decoder, const std::vector<int>& prompt, double temperature,
                std::mt19937& random, Attempt& attempt);
    int choose(std::span<const float> logits, bool first, double temperature, std::mt19937& random,
               double& logProbability);

    const WhisperVocabulary& vocabulary_;
    const Tokenizer& tokenizer_;
    int vocabularySize_;
    SpeechDecodingOptions options_;
    std::vector<char> suppressed_;       // [vocab]: never sampled
    std::vector<char> beginSuppressed_;  // [vocab]: not sampled first
    std::vector<float> scratch_;         // [vocab]
    std::vector<int> order_;             // [vocab]
};

}  // namespace plumo
