#include "ViewHarness.h"

#include "core/SettingsManager.h"
#include "views/TranscribeTab.h"
#include "views/Widgets.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

QString displayedTranscription(ViewHarness& h) {
    return h.find<QLabel>(QStringLiteral("transcriptionText"))->text();
}

TEST(TranscribeTab, LanguagePickerShowsForMultilingualModelsAndNeverRewritesTheStoredLanguage) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* picker = h.find(QStringLiteral("languagePicker"));
    auto* selector = h.find<PopupSelector>(QStringLiteral("languageSelector"));
    EXPECT_FALSE(picker->isVisible()) << "English-only default model";

    h.manager().currentModelName.set("openai_whisper-base");
    h.settle();
    ASSERT_TRUE(picker->isVisible());
    EXPECT_EQ(selector->currentText(), QStringLiteral("English (US)"));
    EXPECT_EQ(selector->count(), 36);

    // A language no row carries: nothing is chosen and the setting stays as stored.
    h.settings().sourceLanguage.set("xx-YY");
    h.settle();
    EXPECT_EQ(selector->currentIndex(), -1);
    EXPECT_EQ(h.settings().sourceLanguage(), "xx-YY");

    // The user's choice writes the row's code.
    const int german = selector->indexOfValue(QStringLiteral("de-DE"));
    ASSERT_GE(german, 0);
    emit selector->activated(german);
    EXPECT_EQ(h.settings().sourceLanguage(), "de-DE");

    // Hiding the picker again leaves the stored language alone.
    h.manager().currentModelName.set("openai_whisper-small.en");
    h.settle();
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(h.settings().sourceLanguage(), "de-DE");
}

TEST(TranscribeTab, AccessibilityWarningFollowsTheViewStateAndOpensTheSettingsPage) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* card = h.find(QStringLiteral("accessibilityWarningCard"));
    EXPECT_FALSE(card->isVisible());

    h.state.accessibilityGranted.set(false);
    h.settle();
    ASSERT_TRUE(card->isVisible());
    auto* settingsButton = h.find<GlassButton>(QStringLiteral("systemSettingsButton"));
    EXPECT_EQ(settingsButton->title(), QStringLiteral("Settings"));
    QTest::mouseClick(settingsButton, Qt::LeftButton);
    ASSERT_EQ(h.openedUrls.size(), 1u);
    EXPECT_EQ(
        h.openedUrls[0].toString(),
        QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
    EXPECT_FALSE(h.state.accessibilityGranted()) << "opening the page does not change the state";
}

TEST(TranscribeTab, RecordButtonFollowsRecordingAndMicrophoneAccess) {
    struct Case {
        bool recording;
        bool authorized;
        const char* title;
        const char* symbol;
        bool red;
    };
    const Case cases[] = {
        {false, true, "Start Recording", "mic.circle.fill", false},
        {true, true, "Stop Recording", "stop.circle.fill", true},
        {false, false, "Start Recording", "mic.circle.fill", false},
    };
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* button = h.find<GlassButton>(QStringLiteral("recordButton"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        h.manager().isRecording.set(c.recording);
        h.manager().isAuthorized.set(c.authorized);
        h.settle();
        EXPECT_EQ(button->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(button->symbol(), QString::fromUtf8(c.symbol));
        EXPECT_EQ(button->tint().has_value(), c.red);
        if (c.red) {
            EXPECT_EQ(*button->tint(), palette::red());
        }
        EXPECT_EQ(button->isEnabled(), c.authorized);
    }
    // Without microphone access a click does nothing.
    bool clicked = false;
    QObject::connect(button, &QAbstractButton::clicked, [&clicked] { clicked = true; });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(clicked);
}

TEST(TranscribeTab, HintAndPlaceholderNameTheCurrentKey) {
    struct Case {
        HotkeyModifier key;
        const char* label;
    };
    const Case cases[] = {{HotkeyModifier::fn, "FN"},
                          {HotkeyModifier::leftCommand, "L Super"},
                          {HotkeyModifier::rightControl, "R Ctrl"}};
    ViewHarness h;
    h.show<TranscribeTab>();
    for (const auto& c : cases) {
        h.settings().hotkeyModifier.set(c.key);
        h.settle();
        const QString label = QString::fromUtf8(c.label);
        EXPECT_EQ(h.find<QLabel>(QStringLiteral("recordHint"))->text(),
                  QStringLiteral("or hold <b>%1</b> key to record").arg(label));
        EXPECT_EQ(displayedTranscription(h),
                  QStringLiteral("Press the button or hold %1 to start").arg(label));
    }
}

TEST(TranscribeTab, TranscriptionCardShowsTextListeningOrPlaceholderAndCopiesWhatItShows) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* copy = h.find<QAbstractButton>(QStringLiteral("copyButton"));
    auto& m = h.manager();

    EXPECT_FALSE(copy->isVisible());
    EXPECT_TRUE(displayedTranscription(h).startsWith(QStringLiteral("Press the button")));

    m.isRecording.set(true);
    h.settle();
    EXPECT_EQ(displayedTranscription(h), QStringLiteral("Listening\u2026"));
    EXPECT_FALSE(copy->isVisible());

    m.liveText.set("live words");
    h.settle();
    EXPECT_EQ(displayedTranscription(h), QStringLiteral("live words"));

    // Transcribing: the previous transcription shows until the new text arrives.
    m.transcribedText.set("**done** text");
    m.isRecording.set(false);
    h.settle();
    EXPECT_EQ(displayedTranscription(h), QStringLiteral("**done** text")) << "shown verbatim";
    ASSERT_TRUE(copy->isVisible());
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(h.managers.clipboard.log, (std::vector<std::string>{"clear", "set:**done** text"}));
}

TEST(TranscribeTab, ErrorLineShowsWhilePresentAndStopsAfterTwoLines) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* error = h.find<LineLimitedLabel>(QStringLiteral("errorLine"));
    EXPECT_FALSE(error->isVisible());

    h.manager().errorMessage.set(std::string());
    h.settle();
    EXPECT_TRUE(error->isVisible()) << "an empty message is still a message";

    const std::string longMessage(600, 'x');
    h.manager().errorMessage.set("Failed: " + longMessage);
    h.settle();
    EXPECT_EQ(error->text().count(QLatin1Char('\n')), 1) << "two lines";
    EXPECT_TRUE(error->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(error->fullText().size(), static_cast<qsizetype>(8 + longMessage.size()));

    h.manager().errorMessage.set(std::nullopt);
    h.settle();
    EXPECT_FALSE(error->isVisible());
}

TEST(TranscribeTab, Screenshots) {
    ViewHarness h;
    h.show<TranscribeTab>();
    h.screenshot(QStringLiteral("transcribe-idle"));
    h.manager().currentModelName.set("openai_whisper-base");
    h.state.accessibilityGranted.set(false);
    h.manager().isRecording.set(true);
    h.manager().errorMessage.set("Microphone access denied. Allow it in the sound settings and try again.");
    h.screenshot(QStringLiteral("transcribe-recording-warnings"));
    h.state.accessibilityGranted.set(true);
    h.manager().isRecording.set(false);
    h.manager().errorMessage.set(std::nullopt);
    h.manager().transcribedText.set(
        "Hold the key, speak, and let go: the words land here and in the field you were typing in.");
    h.screenshot(QStringLiteral("transcribe-done"));
}

}  // namespace
}  // namespace plumo::test
