/*
 * Holds the language picker's codes and English names in display order, "auto" first, and a
 * membership test that scans them comparing codes byte for byte.
 */
#include "core/LanguageCatalog.h"

#include <algorithm>

namespace plumo {

// The header declares 36 too: a 37th row does not compile, and one row fewer leaves a final row
// with empty code and name.
const std::array<SupportedLanguage, 36> supportedLanguages = {{
    {"auto", "Automatic"},
    {"en-US", "English (US)"},
    {"en-GB", "English (UK)"},
    {"de-DE", "German"},
    {"fr-FR", "French"},
    {"es-ES", "Spanish"},
    {"it-IT", "Italian"},
    {"pt-BR", "Portuguese (Brazil)"},
    {"pt-PT", "Portuguese (Portugal)"},
    {"nl-NL", "Dutch"},
    {"ja-JP", "Japanese"},
    {"ko-KR", "Korean"},
    {"zh-Hans", "Chinese (Simplified)"},
    {"zh-Hant", "Chinese (Traditional)"},
    {"ru-RU", "Russian"},
    {"pl-PL", "Polish"},
    {"tr-TR", "Turkish"},
    {"ar-SA", "Arabic"},
    {"hi-IN", "Hindi"},
    {"th-TH", "Thai"},
    {"vi-VN", "Vietnamese"},
    {"sv-SE", "Swedish"},
    {"da-DK", "Danish"},
    {"fi-FI", "Finnish"},
    {"nb-NO", "Norwegian"},
    {"uk-UA", "Ukrainian"},
    {"cs-CZ", "Czech"},
    {"el-GR", "Greek"},
    {"he-IL", "Hebrew"},
    {"hu-HU", "Hungarian"},
    {"id-ID", "Indonesian"},
    {"ms-MY", "Malay"},
    {"ro-RO", "Romanian"},
    {"sk-SK", "Slovak"},
    {"ca-ES", "Catalan"},
    {"hr-HR", "Croatian"},
}};

bool isSupportedLanguage(std::string_view code) {
    // Linear scan of the 36 rows; "en-US" and "auto" pass, while "EN-US", "en_US" or "en" do not.
    return std::any_of(supportedLanguages.begin(), supportedLanguages.end(),
                       [code](const SupportedLanguage& language) { return language.code == code; });
}

}  // namespace plumo
