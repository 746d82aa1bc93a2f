#pragma once

#include <array>
#include <string>
#include <string_view>

namespace plumo {

// One row of the language picker: the stored code and the English name shown.
struct SupportedLanguage {
    std::string_view code;
    std::string_view name;
};

// The picker's languages in display order; "auto" asks the engine to detect.
extern const std::array<SupportedLanguage, 36> supportedLanguages;

// The name to show for a history entry's language code: the table's name on an
// exact match, else the current locale's name for the language, else the code
// in capitals. Never fails. (The history card offers it as
// HistoryEntryView::languageDisplayName.)
std::string languageDisplayName(std::string_view code);

}  // namespace plumo
