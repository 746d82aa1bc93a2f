// The decoding policy's control flow, shown with hand-set models whose decoder
// follows fixed token rules whatever the audio.
#include "support/ModelWriter.h"
#include "speech/WhisperEngine.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

using Rule = ModelWriter::Transition;

// Each test writes a model folder whose decoder follows the given token rules, loads it with load,
// and decodes through a fresh WhisperTranscriber, so load must run before transcribe.
struct Fixture {
    TempDir dir;
    ModelWriter writer;
    std::shared_ptr<const WhisperModel> model;

    Fixture(bool multilingual, std::vector<std::string> words)
        : writer(dimensions(multilingual), std::move(words)) {}
    static ModelDimensions dimensions(bool multilingual) {
        ModelDimensions d;
        d.multilingual = multilingual;
        return d;
    }
    const ModelTokens& t() const { return writer.tokens(); }
    // The rules replace any written earlier, and suppress becomes the model's own list of
    // suppressed tokens; a failed ASSERT here ends only this helper, not the calling test.
    void load(std::vector<Rule> rules, std::vector<int> suppress = {}) {
        writer.setTransitions(std::move(rules));
        writer.setSuppressTokens(std::move(suppress));
        ASSERT_TRUE(writer.write(dir / "model"));
        auto loaded = loadWhisperModel(dir / "model");
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        model = loaded.value();
    }
    // The default audio is one second of a constant 0.1 at 16000 samples a second. When no window
    // comes back, the empty WindowTranscript lets the test's checks fail instead of indexing past
    // the end.
    WindowTranscript transcribe(const SpeechDecodingOptions& options,
                                std::vector<float> samples = std::vector<float>(16000, 0.1f)) {
        WhisperTranscriber transcriber(model);
        auto windows = transcriber.transcribe(samples, options);
        EXPECT_EQ(windows.size(), 1u);
        return windows.empty() ? WindowTranscript{} : windows[0];
    }
};

// The defaults stand for an English-only model.
SpeechDecodingOptions englishOptions() {
    return {};
}
// Blank suppression, the prefilled prompt, language detection and two temperature fallbacks, as
// the multilingual tests need.
SpeechDecodingOptions multilingualOptions() {
    SpeechDecodingOptions o;
    o.suppressBlank = true;
    o.usePrefillPrompt = true;
    o.detectLanguage = true;
    o.temperatureFallbackCount = 2;
    return o;
}

TEST(Decoding, StopsAtTheEndTokenAndKeepsSpecialTokensOutOfTheText) {
    Fixture f(false, {" hello", " world"});
    auto& t = f.t();
    // The model prefers a special token after " hello"; it must be passed over.
    f.load({{t.noTimestamps, t.word(0), 12},
            {t.word(0), t.transcribe, 14},
            {t.word(0), t.word(1), 12},
            {t.word(1), t.endOfText, 12}});
    // After " hello", transcribe at 14 beats " world" at 12, so " world" only comes out if special
    // tokens are kept from being sampled.
    auto window = f.transcribe(englishOptions());
    EXPECT_EQ(window.text, " hello world");
    // The tokens hold neither the end token nor the prompt's tokens.
    EXPECT_EQ(window.tokens, (std::vector<int>{t.word(0), t.word(1)}));
    // One attempt means the first greedy pass was accepted and no fallback ran.
    EXPECT_EQ(window.attempts, 1);
    EXPECT_GT(window.averageLogProbability, -0.1);
}

TEST(Decoding, FirstStepSuppressionAndTheModelsSuppressedTokens) {
    Fixture f(false, {" hello", " banned"});
    auto& t = f.t();
    // At the first step the end token and the blank are strongest, then a suppressed word.
    f.load({{t.noTimestamps, t.endOfText, 14},
            {t.noTimestamps, t.blank, 13},
            {t.noTimestamps, t.word(1), 12},
            {t.noTimestamps, t.word(0), 11},
            {t.word(0), t.endOfText, 14}},
           {t.word(1)});
    struct Case {
        bool suppressBlank;
        std::string text;
    };
    // With blank suppression, the end token (14) and the blank (13) are barred at the first step,
    // and word(1) (12) is in the model's list, so word(0) at 11 wins. Without it, the end token
    // wins and the text is empty.
    for (const auto& c : {Case{true, " hello"}, Case{false, ""}}) {
        auto options = englishOptions();
        options.suppressBlank = c.suppressBlank;
        // The thresholds are cleared so only suppression decides the outcome, not a
        // log-probability check.
        options.firstTokenLogProbThreshold = std::nullopt;
        options.logProbThreshold = std::nullopt;
        EXPECT_EQ(f.transcribe(options).text, c.text) << "suppressBlank " << c.suppressBlank;
    }
    // Tokens suppressed by the options are never sampled either.
    auto options = englishOptions();
    options.suppressBlank = true;
    // word(0) is now barred by the options as well, and with no fallbacks a single pass must give
    // some other text.
    options.suppressTokens = std::vector<int>{t.word(0)};
    options.temperatureFallbackCount = 0;
    EXPECT_NE(f.transcribe(options).text, " hello");
}

TEST(Decoding, RepetitiveOutputFallsBackToHigherTemperatures) {
    Fixture f(false, {" la", " lo"});
    auto& t = f.t();
    // Greedy decoding loops " la lo la lo ..."; sampling may take the nearly as likely end.
    f.load({{t.noTimestamps, t.word(0), 12},
            {t.word(0), t.word(1), 12},
            {t.word(1), t.word(0), 12},
            {t.word(1), t.endOfText, 11.9f}});
    auto greedyOnly = englishOptions();
    greedyOnly.temperatureFallbackCount = 0;
    auto loop = f.transcribe(greedyOnly);
    // Equal strengths of 12 keep greedy decoding looping until the length limit.
    EXPECT_EQ(loop.tokens.size(), 224u);  // sampleLength
    // A text that repeats " la lo" compresses well, so its ratio passes 2.4.
    EXPECT_GT(loop.compressionRatio, 2.4);
    EXPECT_EQ(loop.attempts, 1);

    // The default options allow fallbacks, so the loop is rejected and decoding is retried with
    // sampling.
    auto window = f.transcribe(englishOptions());
    EXPECT_GT(window.attempts, 1);
    EXPECT_GT(window.temperature, 0.0);
    // Each retry adds 0.2: a second attempt runs at 0.2, a third at 0.4.
    EXPECT_DOUBLE_EQ(window.temperature, 0.2 * (window.attempts - 1));
    EXPECT_LT(window.tokens.size(), 224u);
    // Sampling is seeded: the same audio gives the same text.
    EXPECT_EQ(f.transcribe(englishOptions()).text, window.text);

    // Ten tokens and no compression check: the loop is cut at 10 and accepted as it is.
    auto shortRun = englishOptions();
    shortRun.sampleLength = 10;
    shortRun.compressionRatioThreshold = std::nullopt;
    EXPECT_EQ(f.transcribe(shortRun).tokens.size(), 10u);
}

TEST(Decoding, DetectsTheStrongestLanguageWhenNoneIsGiven) {
    Fixture f(true, {" hallo"});
    auto& t = f.t();
    // German at 11 beats French at 9. word(0) at 13 is stronger still but is not a language token.
    f.load({{t.startOfTranscript, t.language("fr"), 9},
            {t.startOfTranscript, t.language("de"), 11},
            {t.startOfTranscript, t.word(0), 13},
            {t.noTimestamps, t.word(0), 12},
            {t.word(0), t.endOfText, 12}});
    auto detected = f.transcribe(multilingualOptions());
    EXPECT_EQ(detected.language, "de");  // the text token after the start does not count
    EXPECT_EQ(detected.text, " hallo");

    // With a language given and detection off, French is used although German is stronger.
    auto fixed = multilingualOptions();
    fixed.language = "fr";
    fixed.detectLanguage = false;
    EXPECT_EQ(f.transcribe(fixed).language, "fr");
}

TEST(Decoding, SilenceGivesNoText) {
    Fixture f(false, {" um", " uh"});
    auto& t = f.t();
    // The model expects no speech and then mumbles without confidence.
    f.load({{t.startOfTranscript, t.noSpeech, 12},
            {t.noTimestamps, t.word(0), 2},
            {t.word(0), t.word(1), 2},
            {t.word(1), t.endOfText, 2}});
    // Silent audio: the no-speech probability and the weak words together mark the window as
    // silence.
    auto window = f.transcribe(englishOptions(), std::vector<float>(16000, 0.0f));
    EXPECT_TRUE(window.silence);
    EXPECT_GT(window.noSpeechProbability, 0.6);
    EXPECT_EQ(window.text, "");

    // The default 0.1 audio, with no no-speech check and no fallbacks: the weak words come out as
    // text.
    auto noDetection = englishOptions();
    noDetection.noSpeechThreshold = std::nullopt;
    noDetection.temperatureFallbackCount = 0;
    EXPECT_EQ(f.transcribe(noDetection).text, " um uh");
}

}  // namespace
}  // namespace plumo::test
