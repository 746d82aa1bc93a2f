#pragma once

#include <array>
#include <string_view>

namespace plumo {

// One row of the language picker: the stored code and the English name shown.
struct SupportedLanguage {
    std::string_view code;
    std::string_view name;
};

// The picker's languages in display order; "auto" asks the engine to detect. The
// language setting holds one of these codes.
extern const std::array<SupportedLanguage, 36> supportedLanguages;

// Whether `code` is one of the table's codes (exact, case included).
bool isSupportedLanguage(std::string_view code);

}  // namespace plumo
