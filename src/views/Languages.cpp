#include "views/Languages.h"

#include <QLocale>
#include <QString>

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

namespace plumo {

namespace {

// The locale library's name for the language of `code` in `displayLocale`;
// empty when it knows none. Its own fallback (echoing the code back) is treated
// as knowing none.
QString localeLanguageName(const std::string& tag, const std::string& displayLocale) {
    std::array<UChar, 128> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getDisplayLanguage(tag.c_str(), displayLocale.c_str(), buffer.data(),
                                                   static_cast<int32_t>(buffer.size()), &status);
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0)
        return {};
    const auto clipped = std::min<int32_t>(length, static_cast<int32_t>(buffer.size()));
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer.data()), clipped);
}

// The name of the language of `code` in the user's current locale, or in English
// where that locale names no languages: the C and POSIX locales name none.
QString localeLanguageName(std::string_view code) {
    if (code.empty())
        return {};
    const std::string tag(code);
    const QLocale current;
    if (current.language() != QLocale::C) {
        if (QString name = localeLanguageName(tag, current.name().toStdString()); !name.isEmpty())
            return name;
    }
    return localeLanguageName(tag, "en");
}

}  // namespace

std::string languageDisplayName(std::string_view code) {
    for (const auto& language : supportedLanguages) {
        if (language.code == code)
            return std::string(language.name);
    }
    if (const QString name = localeLanguageName(code); !name.isEmpty())
        return name.toStdString();
    return QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())).toUpper().toStdString();
}

}  // namespace plumo
