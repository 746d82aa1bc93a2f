/*
 * Tests for the language table, for how languageDisplayName turns a language code into a name, and
 * for the labels of each hotkey modifier. Names are looked up first in the table, then through the
 * current Qt locale, and as a last resort the code is shown in capitals. ScopedLocale controls
 * which locale that middle step uses, so the results are the same whatever the host machine's
 * locale is.
 */
#include "views/KeyLabels.h"
#include "views/Languages.h"

#include "ViewHarness.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <set>
#include <string>

namespace plumo {
namespace {

// Sets the locale that "the current locale" means for the test's duration.
class ScopedLocale {
  public:
    // The old default locale is captured before the new one is set, so the destructor can restore
    // it and later tests don't inherit this test's locale.
    explicit ScopedLocale(const QLocale& locale) : previous_(QLocale()) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(previous_); }

  private:
    QLocale previous_;
};

TEST(SupportedLanguages, TableHoldsThirtySixUniqueRowsInDisplayOrder) {
    ASSERT_EQ(supportedLanguages.size(), 36u);
    EXPECT_EQ(supportedLanguages.front().code, "auto");
    EXPECT_EQ(supportedLanguages.front().name, "Automatic");
    EXPECT_EQ(supportedLanguages[1].code, "en-US");  // the default setting is the second row
    EXPECT_EQ(supportedLanguages.back().code, "hr-HR");
    EXPECT_EQ(supportedLanguages.back().name, "Croatian");

    std::set<std::string_view> codes;
    std::set<std::string_view> names;
    for (const auto& language : supportedLanguages) {
        codes.insert(language.code);
        names.insert(language.name);
        if (language.code != "auto") {
            // Every row except "auto" must carry a region or script after a hyphen, such as
            // "en-US" or "zh-Hant".
            EXPECT_NE(language.code.find('-'), std::string_view::npos) << "bare code " << language.code;
        }
    }
    // The sets drop repeats, so a size of 36 matching the table's 36 rows proves that no code or
    // name appears twice.
    EXPECT_EQ(codes.size(), 36u);
    EXPECT_EQ(names.size(), 36u);
}

TEST(LanguageDisplayName, TableThenLocaleThenCodeInCapitals) {
    test::application();
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    const struct {
        std::string code;
        std::string expected;
    } cases[] = {
        {"auto", "Automatic"},
        {"pt-BR", "Portuguese (Brazil)"},
        {"zh-Hant", "Chinese (Traditional)"},
        {"nb-NO", "Norwegian"},
        // Bare codes, as detection reports them, are named by the locale services.
        {"de", "German"},
        {"en", "English"},
        // The table comparison is case-sensitive: this one falls through to the locale.
        {"en-us", "English"},
        // Nobody knows this language: the code in capitals.
        {"qqq", "QQQ"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languageDisplayName(c.code), c.expected) << "code " << c.code;
    }
}

TEST(LanguageDisplayName, LocaleNamesFollowTheCurrentLocale) {
    test::application();
    // Under the German locale, a bare code not in the table gets its German name from the locale
    // services.
    ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(languageDisplayName("fr"), "Franz\u00f6sisch");
    // Table rows stay English whatever the locale.
    EXPECT_EQ(languageDisplayName("fr-FR"), "French");
}

TEST(LanguageDisplayName, UnderTheCLocalesLanguagesAreNamedInEnglish) {
    test::application();
    for (const char* name : {"C", "C.UTF-8", "POSIX"}) {
        SCOPED_TRACE(name);
        ScopedLocale c{QLocale(QString::fromLatin1(name))};
        EXPECT_EQ(languageDisplayName("de"), "German");
        EXPECT_EQ(languageDisplayName("en"), "English");
        // Never a bare code for a language of the table.
        for (const auto& language : supportedLanguages) {
            // This takes the part of the code before the hyphen, so "pt-BR" becomes "pt". For
            // "auto", find returns npos, substr keeps the whole string, and the next check skips
            // it.
            const std::string bare(language.code.substr(0, language.code.find('-')));
            if (bare == "auto")
                continue;
            const std::string shown = languageDisplayName(bare);
            // The capitalised code is the last-resort fallback ("qqq" becomes "QQQ"), so matching
            // it would mean the locale services failed to name a table language.
            EXPECT_NE(QString::fromStdString(shown), QString::fromStdString(bare).toUpper()) << bare;
            EXPECT_FALSE(shown.empty()) << bare;
        }
    }
}

TEST(KeyLabels, LongAndShortLabelOfEveryKey) {
    const struct {
        HotkeyModifier key;
        std::string_view displayName;
        std::string_view shortLabel;
    } cases[] = {
        {HotkeyModifier::fnKey, "FN (Function)", "FN"},
        {HotkeyModifier::rightAlt, "Right Alt", "R Alt"},
        {HotkeyModifier::rightSuper, "Right Super", "R Super"},
        {HotkeyModifier::rightControl, "Right Ctrl", "R Ctrl"},
        {HotkeyModifier::rightShift, "Right Shift", "R Shift"},
        {HotkeyModifier::leftAlt, "Left Alt", "L Alt"},
        {HotkeyModifier::leftSuper, "Left Super", "L Super"},
        {HotkeyModifier::leftControl, "Left Ctrl", "L Ctrl"},
        {HotkeyModifier::leftShift, "Left Shift", "L Shift"},
    };
    // The cases must match allHotkeyModifiers in count, so adding a modifier fails this test until
    // it gets a row here.
    ASSERT_EQ(std::size(cases), allHotkeyModifiers.size());
    for (const auto& c : cases) {
        EXPECT_EQ(displayName(c.key), c.displayName);
        EXPECT_EQ(shortLabel(c.key), c.shortLabel);
    }
}

}  // namespace
}  // namespace plumo
