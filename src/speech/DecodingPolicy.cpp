/*
 * Turns one window of decoder output into text: it builds the prompt, settles the language,
 * samples tokens, and retries at higher temperatures while the result looks repetitive,
 * unconfident or weakly started. The constructor precomputes suppression masks over the
 * vocabulary; choose applies them to each step's logits and picks a token greedily or by
 * temperature sampling; sample runs one attempt through the TokenDecoder; decodeWindow drives the
 * attempts and judges them. scratch_ and order_ are vocabulary-sized buffers reused on every step,
 * so choose allocates nothing.
 */
#include "speech/DecodingPolicy.h"

#include "speech/kernels/VectorMath.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace plumo {

// Repetitive text compresses well and gives a high ratio: 200 bytes compressing to 80 give 2.5.
// Empty text and a failed compression give 0.
double compressionRatio(std::string_view text) {
    if (text.empty())
        return 0.0;
    // compressBound sizes a buffer the output always fits; compress2 then replaces `length` with
    // the compressed size.
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buffer(length);
    if (compress2(buffer.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0.0;
    return static_cast<double>(text.size()) / static_cast<double>(length);
}

DecodingPolicy::DecodingPolicy(const WhisperVocabulary& vocabulary, const Tokenizer& tokenizer,
                               int vocabularySize, SpeechDecodingOptions options)
    : vocabulary_(vocabulary),
      tokenizer_(tokenizer),
      vocabularySize_(vocabularySize),
      options_(std::move(options)),
      suppressed_(static_cast<std::size_t>(vocabularySize), 0),
      beginSuppressed_(static_cast<std::size_t>(vocabularySize), 0),
      scratch_(static_cast<std::size_t>(vocabularySize)),
      order_(static_cast<std::size_t>(vocabularySize)) {
    // Ids outside the vocabulary are ignored.
    auto mark = [&](std::vector<char>& mask, int id) {
        if (id >= 0 && id < vocabularySize_)
            mask[static_cast<std::size_t>(id)] = 1;
    };
    // Special tokens never enter the text; only the end of text may be sampled.
    for (int id : vocabulary_.specialTokens) mark(suppressed_, id);
    for (int id : vocabulary_.suppressTokens) mark(suppressed_, id);
    for (int id : options_.suppressTokens.value_or(std::vector<int>{})) mark(suppressed_, id);
    // Cleared after every list is applied, so no list can keep a sample from ending.
    if (vocabulary_.endOfText >= 0)
        suppressed_[static_cast<std::size_t>(vocabulary_.endOfText)] = 0;
    // This mask applies to the first sampled token only.
    if (options_.suppressBlank)
        for (int id : vocabulary_.beginSuppressTokens) mark(beginSuppressed_, id);
}

std::vector<int> DecodingPolicy::prompt(const std::string& language) const {
    std::vector<int> tokens;
    const int context = 448;  // the decoder context of every released model; the caller trims to the real one
    if (options_.promptTokens && !options_.promptTokens->empty() && vocabulary_.startOfPrevious >= 0) {
        tokens.push_back(vocabulary_.startOfPrevious);
        const auto& previous = *options_.promptTokens;
        // At most 223 previous tokens are kept, the latest ones: of 300, those from index 77 on;
        // negative ids and ids from endOfText up are dropped.
        const std::size_t keep = std::min<std::size_t>(previous.size(), context / 2 - 1);
        for (std::size_t i = previous.size() - keep; i < previous.size(); ++i)
            if (previous[i] >= 0 && previous[i] < vocabulary_.endOfText)
                tokens.push_back(previous[i]);
    }
    tokens.push_back(vocabulary_.startOfTranscript);
    if (vocabulary_.multilingual) {
        // An empty language means English; a language without a token adds nothing.
        if (auto id = vocabulary_.languageToken(language.empty() ? "en" : language))
            tokens.push_back(*id);
        tokens.push_back(options_.task == SpeechDecodingOptions::Task::translate ? vocabulary_.translate
                                                                                 : vocabulary_.transcribe);
    }
    if (options_.withoutTimestamps)
        tokens.push_back(vocabulary_.noTimestamps);
    // Prefix tokens are filtered like the previous ones.
    for (int id : options_.prefixTokens.value_or(std::vector<int>{}))
        if (id >= 0 && id < vocabulary_.endOfText)
            tokens.push_back(id);
    return tokens;
}

// Feeds only the start of transcript and picks the language whose token has the highest logit; on
// a tie the earlier language in the list wins.
std::string DecodingPolicy::detectLanguage(TokenDecoder& decoder) {
    if (vocabulary_.languages.empty())
        return {};
    decoder.restart();
    const int start = vocabulary_.startOfTranscript;
    auto logits = decoder.feed(std::span(&start, 1));
    const WhisperVocabulary::Language* best = nullptr;
    for (const auto& language : vocabulary_.languages) {
        if (!best ||
            logits[static_cast<std::size_t>(language.token)] > logits[static_cast<std::size_t>(best->token)])
            best = &language;
    }
    return best->code;
}

// Blocked tokens become minus infinity in scratch_, and the best remaining one is the greedy
// choice.
int DecodingPolicy::choose(std::span<const float> logits, bool first, double temperature,
                           std::mt19937& random, double& logProbability) {
    const float blocked = -std::numeric_limits<float>::infinity();
    float maximum = blocked;
    int best = 0;
    for (int i = 0; i < vocabularySize_; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const bool off = suppressed_[u] || (first && beginSuppressed_[u]);
        scratch_[u] = off ? blocked : logits[u];
        if (scratch_[u] > maximum) {
            maximum = scratch_[u];
            best = i;
        }
    }
    // The log-probability of each candidate, at temperature one, for the fallback's averages.
    const double logNorm =
        static_cast<double>(maximum) + std::log(sumOfExponentials(scratch_.data(), vocabularySize_, maximum));

    int chosen = best;
    if (temperature > 0) {
        // A topK of zero or less samples from the whole vocabulary.
        const int k = std::clamp(options_.topK > 0 ? options_.topK : vocabularySize_, 1, vocabularySize_);
        std::iota(order_.begin(), order_.end(), 0);
        std::partial_sort(order_.begin(), order_.begin() + k, order_.end(), [&](int a, int b) {
            return scratch_[static_cast<std::size_t>(a)] > scratch_[static_cast<std::size_t>(b)];
        });
        double total = 0;
        for (int i = 0; i < k; ++i)
            total +=
                std::exp((scratch_[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)])] - maximum) /
                         temperature);
        // The draw is walked down the candidates by weight: for shifted logits 0, -1, -2 at
        // temperature 1 the weights are 1, 0.37, 0.14; a draw of 1.2 passes the first and stops in
        // the second.
        double pick = std::uniform_real_distribution<double>(0.0, total)(random);
        for (int i = 0; i < k; ++i) {
            const int id = order_[static_cast<std::size_t>(i)];
            pick -= std::exp((scratch_[static_cast<std::size_t>(id)] - maximum) / temperature);
            // A blocked candidate has weight zero; reaching one ends the walk with the last
            // unblocked choice.
            if (scratch_[static_cast<std::size_t>(id)] == blocked)
                break;
            chosen = id;
            if (pick <= 0)
                break;
        }
    }
    // Scored at temperature one whatever temperature sampled it, so attempts at different
    // temperatures compare fairly.
    logProbability = static_cast<double>(scratch_[static_cast<std::size_t>(chosen)]) - logNorm;
    return chosen;
}

void DecodingPolicy::sample(TokenDecoder& decoder, const std::vector<int>& prompt, double temperature,
                            std::mt19937& random, Attempt& attempt) {
    attempt.tokens.clear();
    attempt.sumLogProbability = 0;
    decoder.restart();
    // The no-speech probability is read from the logits after the start of transcript.
    const auto start = static_cast<std::size_t>(
        std::find(prompt.begin(), prompt.end(), vocabulary_.startOfTranscript) - prompt.begin());
    // Fed in two parts so that the logits right after the start of transcript can be read for the
    // no-speech probability.
    if (start > 0)
        decoder.feed(std::span(prompt).first(start));
    std::span<const float> afterStart;
    auto logits = decoder.feed(std::span(prompt).subspan(start), &afterStart);
    attempt.noSpeechProbability = 0;
    // A softmax of the no-speech token over those logits, shifted by their maximum to keep exp in
    // range.
    if (vocabulary_.noSpeech >= 0) {
        const float maximum = *std::max_element(afterStart.begin(), afterStart.end());
        const double sum = sumOfExponentials(afterStart.data(), static_cast<int>(afterStart.size()), maximum);
        attempt.noSpeechProbability =
            std::exp(
                static_cast<double>(afterStart[static_cast<std::size_t>(vocabulary_.noSpeech)] - maximum)) /
            sum;
    }

    // Sampling stops at sampleLength or when the context is full, whichever comes first.
    const int room = decoder.contextLimit() - static_cast<int>(prompt.size());
    const int limit = std::min(options_.sampleLength, room);
    for (int step = 0; step < limit; ++step) {
        double logProbability = 0;
        const int token = choose(logits, step == 0, temperature, random, logProbability);
        attempt.sumLogProbability += logProbability;
        if (step == 0)
            attempt.firstLogProbability = logProbability;
        // End of text ends the attempt; its log-probability is already in the sum though the token
        // is not kept.
        if (token == vocabulary_.endOfText)
            break;
        attempt.tokens.push_back(token);
        // The last token is not fed, sparing a decoder pass whose logits would go unused.
        if (step + 1 == limit)
            break;
        logits = decoder.feed(std::span(&token, 1));
    }
}

WindowTranscript DecodingPolicy::decodeWindow(TokenDecoder& decoder, std::uint32_t seed) {
    WindowTranscript result;
    // An English-only vocabulary is always "en"; a requested language is used only when it has a
    // token, else it is detected.
    if (!vocabulary_.multilingual) {
        result.language = "en";
    } else if (options_.language && !options_.language->empty() &&
               vocabulary_.languageToken(*options_.language)) {
        result.language = *options_.language;
    } else {
        result.language = detectLanguage(decoder);
    }
    auto tokens = prompt(result.language);
    // Forced prefix tokens may not crowd out every sampled token.
    if (static_cast<int>(tokens.size()) >= decoder.contextLimit())
        tokens.resize(static_cast<std::size_t>(std::max(1, decoder.contextLimit() - 1)));

    // One generator serves all attempts, so a seed gives the same result every time.
    std::mt19937 random(seed);
    Attempt attempt;
    attempt.tokens.reserve(static_cast<std::size_t>(std::max(0, options_.sampleLength)));
    const int fallbacks = std::max(0, options_.temperatureFallbackCount);
    for (int i = 0; i <= fallbacks; ++i) {
        // With temperature 0, increment 0.2 and five fallbacks the attempts run at 0, 0.2 … 1.0;
        // the tolerance keeps rounding from dropping 1.0, and a zero increment allows no retry.
        const double temperature = options_.temperature + i * options_.temperatureIncrementOnFallback;
        if (i > 0 && (temperature > 1.0 + 1e-6 || options_.temperatureIncrementOnFallback <= 0))
            break;
        sample(decoder, tokens, temperature, random, attempt);

        result.attempts = i + 1;
        result.temperature = temperature;
        result.tokens = attempt.tokens;
        result.text = tokenizer_.decode(attempt.tokens);
        // The extra one counts the end-of-text step, whose log-probability is in the sum.
        result.averageLogProbability =
            attempt.sumLogProbability / static_cast<double>(attempt.tokens.size() + 1);
        result.firstTokenLogProbability = attempt.firstLogProbability;
        result.compressionRatio = compressionRatio(result.text);
        result.noSpeechProbability = attempt.noSpeechProbability;

        const bool lowConfidence =
            options_.logProbThreshold && result.averageLogProbability < *options_.logProbThreshold;
        // Silence: the model expects no speech and is not confident of what it heard.
        if (options_.noSpeechThreshold && result.noSpeechProbability > *options_.noSpeechThreshold &&
            (!options_.logProbThreshold || lowConfidence)) {
            result.silence = true;
            result.text.clear();
            result.tokens.clear();
            return result;
        }
        const bool repetitive = options_.compressionRatioThreshold &&
                                result.compressionRatio > *options_.compressionRatioThreshold;
        const bool weakStart = options_.firstTokenLogProbThreshold && !attempt.tokens.empty() &&
                               result.firstTokenLogProbability < *options_.firstTokenLogProbThreshold;
        // Any one of the three failures asks for another attempt; after the last one its result is
        // returned as it stands.
        if (!repetitive && !lowConfidence && !weakStart)
            break;
    }
    return result;
}

}  // namespace plumo
