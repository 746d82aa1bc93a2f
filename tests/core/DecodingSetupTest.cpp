/*
 * Checks DecodingSetup's static helpers and the options and entry language that a constructed
 * setup produces. The helpers raise quiet samples to a target peak, take a lowercase language code
 * out of a setting, join result texts and pad samples with silence. The options depend on the
 * model name and the language setting given at construction. entryLanguage combines those options
 * with the setting passed when results arrive. Most tests run a table of cases, and SCOPED_TRACE
 * labels each failure with its case.
 */
#include "core/DecodingSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace plumo {
namespace {

// --- Preparing the samples ----------------------------------------------------

TEST(DecodingSetup, NormalizeSamplesRaisesQuietRecordingsToThePeakAndLeavesOthersAlone) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> input;
        std::vector<float> expected;
    };
    // With a target of 0.6, a peak of 0.3 in either sign scales every sample by 2. Peaks at or
    // above the target stay unscaled, and so does a peak as small as 0.001.
    const Case cases[] = {
        {"peak 0.3 doubles", {0.3f, -0.15f, 0.0f, 0.1f}, {0.6f, -0.3f, 0.0f, 0.2f}},
        {"negative peak 0.3 doubles", {0.1f, -0.3f}, {0.2f, -0.6f}},
        {"peak 0.6 unchanged", {0.6f, -0.2f}, {0.6f, -0.2f}},
        {"peak above 0.6 not attenuated", {0.9f, -0.2f}, {0.9f, -0.2f}},
        {"peak 0.001 unchanged", {0.001f, -0.0005f}, {0.001f, -0.0005f}},
        {"silence unchanged", {0.0f, 0.0f}, {0.0f, 0.0f}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        // Labels any failure in this loop with the case name.
        SCOPED_TRACE(c.name);
        auto output = DecodingSetup::normalizeSamples(c.input, 0.6f);
        ASSERT_EQ(output.size(), c.expected.size());
        // The index is streamed so a failure shows which sample differs.
        for (std::size_t i = 0; i < output.size(); ++i) EXPECT_FLOAT_EQ(output[i], c.expected[i]) << i;
    }
    // A sample that is not a number does not count towards the peak.
    auto output = DecodingSetup::normalizeSamples({nan, 0.3f}, 0.6f);
    // The NaN stays NaN. The peak comes from 0.3 alone, so that sample is doubled to exactly the
    // target.
    EXPECT_TRUE(std::isnan(output[0]));
    EXPECT_EQ(output[1], 0.6f);
}

TEST(DecodingSetup, LanguageCodeIsTheFirstNonEmptyPieceLowercased) {
    struct Case {
        std::string setting;
        std::optional<std::string> code;
    };
    // A code is the first non-empty piece between dashes, lowercased, so "-zh-Hans" gives "zh".
    // Empty input or input made only of dashes gives no code.
    const Case cases[] = {
        {"pt-BR", "pt"},    {"en-US", "en"},    {"DE", "de"},         {"auto", "auto"},
        {"-zh-Hans", "zh"}, {"", std::nullopt}, {"--", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(DecodingSetup::languageCode(c.setting), c.code);
    }
}

TEST(DecodingSetup, TheModelAndTheSettingDecideTheOptionsAndTheEntryLanguage) {
    // The first result has an empty language, so a detected entry language comes from the first
    // result that has one, here "fr".
    const std::vector<SpeechEngineResult> detected = {{"a", ""}, {"b", "fr"}, {"c", "de"}};
    const std::vector<SpeechEngineResult> undetected = {{"a", ""}, {"b", ""}};
    struct Case {
        std::string model;
        std::string setting;
        std::vector<SpeechEngineResult> results;
        std::optional<std::string> language;
        // The first three fields of SpeechDecodingOptions follow this one flag.
        bool multilingual;  // prefill prompt, suppress blank, two fallbacks
        bool detect;
        std::string entryLanguage;
    };
    // Only the lowercase ".en" suffix marks an English-only model: "base.EN" is treated as
    // multilingual. An English-only model never detects, and "auto" becomes "en". With "auto", a
    // multilingual model detects the language and falls back to "auto" when nothing was detected.
    // An explicit setting passes its code as the language and is kept verbatim as the entry
    // language.
    const Case cases[] = {
        {"openai_whisper-tiny.en", "auto", detected, std::nullopt, false, false, "en"},
        {"openai_whisper-tiny.en", "en-US", detected, std::nullopt, false, false, "en-US"},
        {"openai_whisper-base", "auto", detected, std::nullopt, true, true, "fr"},
        {"openai_whisper-base", "auto", undetected, std::nullopt, true, true, "auto"},
        {"openai_whisper-base", "pt-BR", detected, "pt", true, false, "pt-BR"},
        {"openai_whisper-base", "", detected, std::nullopt, true, false, ""},
        {"openai_whisper-base.EN", "auto", detected, std::nullopt, true, true, "fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " / " + c.setting);
        const DecodingSetup setup(c.model, c.setting);
        SpeechDecodingOptions expected;  // dictation's defaults
        expected.language = c.language;
        expected.usePrefillPrompt = c.multilingual;
        expected.suppressBlank = c.multilingual;
        // Multilingual models get 2 temperature fallbacks, and English-only models get 5.
        expected.temperatureFallbackCount = c.multilingual ? 2 : 5;
        expected.detectLanguage = c.detect;
        EXPECT_EQ(setup.options(), expected);
        EXPECT_EQ(setup.entryLanguage(c.setting, c.results), c.entryLanguage);
    }
}

// The entry's language reads the setting as it stands when the text arrives; the
// options keep what the recording was decoded with.
TEST(DecodingSetup, TheEntryLanguageTakesTheSettingWhenTheResultsArrive) {
    const std::vector<SpeechEngineResult> results = {{"a", "fr"}};
    // The setup was built with "en-US", but the later setting "auto" on an English-only model
    // gives "en".
    EXPECT_EQ(DecodingSetup("openai_whisper-tiny.en", "en-US").entryLanguage("auto", results), "en");
    EXPECT_EQ(DecodingSetup("openai_whisper-base", "de-DE").entryLanguage("pt-BR", results), "pt-BR");
    // Detection was chosen at construction, so the detected "fr" wins over the later "pt-BR".
    EXPECT_EQ(DecodingSetup("openai_whisper-base", "auto").entryLanguage("pt-BR", results), "fr");
}

TEST(DecodingSetup, TextsAreJoinedWithOneBlankAndTrimmedOnlyAtTheEnds) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    // Texts are joined with one space, and only the two ends are trimmed. Inner runs of spaces and
    // tabs survive. The trim also covers no-break, ideographic, line-separator and next-line
    // whitespace.
    const Case cases[] = {
        {{" Hello", " world"}, "Hello  world"},
        {{"\n  one  two \t", "three\n"}, "one  two \t three"},
        {{"\u00A0wide\u3000space\u3000"}, "wide\u3000space"},
        {{"\u2028", "\u0085"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<SpeechEngineResult> results;
        // Each text is wrapped in a result with an empty language.
        for (const auto& text : c.texts) results.push_back({text, ""});
        EXPECT_EQ(DecodingSetup::joinedText(results), c.expected);
    }
}

TEST(DecodingSetup, PreparedSamplesAreNormalisedBetweenHalfSecondsOfSilence) {
    const std::vector<float> prepared = DecodingSetup::preparedSamples({0.3f, -0.15f});
    // 8000 zero samples go on each side of the two normalised samples.
    ASSERT_EQ(prepared.size(), 8000u + 2u + 8000u);
    EXPECT_FLOAT_EQ(prepared[8000], 0.6f);
    EXPECT_FLOAT_EQ(prepared[8001], -0.3f);
    // Exactly 16000 zeros shows that the padding is all zero and that neither real sample became
    // zero.
    EXPECT_EQ(std::count(prepared.begin(), prepared.end(), 0.0f), 16000);
}

}  // namespace
}  // namespace plumo
