/*
 * Prepares one recording for the speech engine and reads back its answer. Samples are
 * peak-normalized and then padded with silence. The decoding options are fixed once in the
 * constructor from the model name and the language setting. Results are joined into one text and
 * trimmed of Unicode whitespace at both ends. The history entry's language is picked from the
 * engine's detections or from the setting.
 */
#include "core/DecodingSetup.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace plumo {
namespace {

// A peak of 0.3 is scaled by 2 to reach this value.
constexpr float normalizationTargetPeak = 0.6f;
// Peaks at or below this count as near-silence and are not raised, so the gain factor always stays
// below 600.
constexpr float normalizationFloor = 0.001f;
constexpr std::size_t silenceMarginSamples = 8000;  // 0.5 s at 16 kHz, before and after

// Whitespace and line breaks as Unicode counts them, in UTF-8.
constexpr std::string_view unicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the whitespace character at the front (or, with `atEnd`, the back) of `text`; 0 for none.
std::size_t whitespaceLength(std::string_view text, bool atEnd) {
    // Returning 0 here is what ends the trimming loops once the text is used up.
    if (text.empty())
        return 0;
    char edge = atEnd ? text.back() : text.front();
    // ASCII space and \t, \n, \v, \f and \r are each one byte. A byte of a multibyte UTF-8
    // character is never in this range.
    if (edge == ' ' || (edge >= '\t' && edge <= '\r'))
        return 1;
    // Each entry is matched as a whole byte sequence, so a multibyte space is removed entirely and
    // never split.
    for (std::string_view space : unicodeSpaces) {
        if (atEnd ? text.ends_with(space) : text.starts_with(space))
            return space.size();
    }
    return 0;
}

// Trims the front first and then the back. A text made only of whitespace comes out empty.
std::string trimmedWhitespaceAndNewlines(std::string_view text) {
    while (std::size_t n = whitespaceLength(text, false)) text.remove_prefix(n);
    while (std::size_t n = whitespaceLength(text, true)) text.remove_suffix(n);
    return std::string(text);
}

}  // namespace

// englishOnly_ is set in the initializer, so the body can branch on it.
DecodingSetup::DecodingSetup(std::string_view modelName, std::string_view languageSetting)
    : englishOnly_(isEnglishOnlyModel(modelName)) {
    // The defaults are dictation's values; only what depends on the model and the
    // language setting is set here.
    options_.temperatureFallbackCount = englishOnly_ ? 5 : 2;
    // English-only models get no language, no prefill prompt and no detection.
    if (englishOnly_) {
        options_.language = std::nullopt;
        options_.usePrefillPrompt = false;
        options_.detectLanguage = false;
        options_.suppressBlank = false;
    } else if (languageSetting == "auto") {
        options_.language = std::nullopt;
        options_.usePrefillPrompt = true;
        options_.detectLanguage = true;
        options_.suppressBlank = true;
    } else {
        // "pt-BR" gives "pt". A setting with no non-empty piece, such as "-", leaves the language
        // unset even though detection is off.
        options_.language = languageCode(languageSetting);
        options_.usePrefillPrompt = true;
        options_.detectLanguage = false;
        options_.suppressBlank = true;
    }
}

std::string DecodingSetup::entryLanguage(std::string_view settingNow,
                                         const std::vector<SpeechEngineResult>& results) const {
    // The options never ask such a model to detect, so "en" is given directly.
    if (englishOnly_ && settingNow == "auto")
        return "en";
    // Empty detections are skipped: languages "", "de" give "de".
    if (options_.detectLanguage) {
        for (const SpeechEngineResult& result : results) {
            if (!result.language.empty())
                return result.language;
        }
        return "auto";
    }
    // This is the setting at arrival, which may differ from the one given to the constructor.
    return std::string(settingNow);
}

std::vector<float> DecodingSetup::preparedSamples(std::vector<float> samples) {
    std::vector<float> normalized = normalizeSamples(std::move(samples), normalizationTargetPeak);
    // 16000 samples become 32000, with the recording at indices 8000 to 23999.
    std::vector<float> padded(silenceMarginSamples + normalized.size() + silenceMarginSamples, 0.0f);
    std::copy(normalized.begin(), normalized.end(), padded.begin() + silenceMarginSamples);
    return padded;
}

std::vector<float> DecodingSetup::normalizeSamples(std::vector<float> samples, float targetPeak) {
    float peak = 0.0f;
    for (float sample : samples) {
        // NaN samples are ignored for the peak, but they are still scaled below and stay NaN.
        if (!std::isnan(sample))
            peak = std::max(peak, std::fabs(sample));
    }
    // Quiet recordings are raised; loud ones are never attenuated; near-silence is left alone.
    if (peak > normalizationFloor && peak < targetPeak) {
        const float factor = targetPeak / peak;
        for (float& sample : samples) sample *= factor;
    }
    return samples;
}

std::string DecodingSetup::joinedText(const std::vector<SpeechEngineResult>& results) {
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // An empty list gives "". Blank results leave extra spaces inside the text, and only the
        // ends are trimmed.
        if (i > 0)
            joined += ' ';
        joined += results[i].text;
    }
    return trimmedWhitespaceAndNewlines(joined);
}

std::optional<std::string> DecodingSetup::languageCode(std::string_view setting) {
    // "-en" skips the empty first piece and gives "en". "" and "--" give none.
    while (!setting.empty()) {
        std::size_t dash = setting.find('-');
        std::string_view piece = setting.substr(0, dash);
        if (!piece.empty()) {
            std::string code(piece);
            std::transform(code.begin(), code.end(), code.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return code;
        }
        if (dash == std::string_view::npos)
            break;
        setting.remove_prefix(dash + 1);
    }
    return std::nullopt;
}

}  // namespace plumo
