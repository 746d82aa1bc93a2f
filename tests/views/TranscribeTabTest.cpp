#include "ViewHarness.h"

#include "core/SettingsManager.h"
#include "views/Buttons.h"
#include "views/Labels.h"
#include "views/PopupSelector.h"
#include "views/Style.h"
#include "views/Symbols.h"
#include "views/TranscribeTab.h"

#include <gtest/gtest.h>

#include <QPainterPath>

namespace plumo::test {
namespace {

// Reads the text the transcription card currently shows; find() is expected to return the label,
// since the pointer is dereferenced unchecked.
QString displayedTranscription(ViewHarness& h) {
    return h.find<QLabel>(QStringLiteral("transcriptionText"))->text();
}

TEST(TranscribeTab, LanguagePickerShowsForMultilingualModelsAndNeverRewritesTheStoredLanguage) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* picker = h.find(QStringLiteral("languagePicker"));
    auto* selector = h.find<PopupSelector>(QStringLiteral("languageSelector"));
    // With the default model the picker stays hidden, so the selector's contents are only checked
    // after switching to a multilingual model.
    EXPECT_FALSE(picker->isVisible()) << "English-only default model";

    h.manager().currentModelName.set("openai_whisper-base");
    h.settle();
    ASSERT_TRUE(picker->isVisible());
    EXPECT_EQ(selector->currentText(), QStringLiteral("English (US)"));
    // A multilingual model lists 36 language rows, with the stored default preselected.
    EXPECT_EQ(selector->count(), 36);

    // A language no row carries: nothing is chosen and the setting stays as stored.
    h.settings().sourceLanguage.set("xx-YY");
    h.settle();
    // An index of -1 means the selector shows no row; the view must not fall back to a row and
    // write its code back.
    EXPECT_EQ(selector->currentIndex(), -1);
    EXPECT_EQ(h.settings().sourceLanguage(), "xx-YY");

    // The user's choice writes the row's code.
    const int german = selector->indexOfValue(QStringLiteral("de-DE"));
    ASSERT_GE(german, 0);
    // Emitting activated stands in for the user's pick, so the selector's own click handling is
    // not part of this check.
    emit selector->activated(german);
    EXPECT_EQ(h.settings().sourceLanguage(), "de-DE");

    // Hiding the picker again leaves the stored language alone.
    h.manager().currentModelName.set("openai_whisper-small.en");
    h.settle();
    EXPECT_FALSE(picker->isVisible());
    // Switching to an English-only model hides the picker but keeps the language chosen before.
    EXPECT_EQ(h.settings().sourceLanguage(), "de-DE");
}

TEST(TranscribeTab, AccessibilityWarningFollowsTheViewStateAndOpensTheSettingsPage) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* card = h.find(QStringLiteral("accessibilityWarningCard"));
    EXPECT_FALSE(card->isVisible());

    // Denying accessibility through the view state alone is enough to bring up the card.
    h.state.accessibilityGranted.set(false);
    h.settle();
    ASSERT_TRUE(card->isVisible());
    auto* settingsButton = h.find<GlassButton>(QStringLiteral("systemSettingsButton"));
    EXPECT_EQ(settingsButton->title(), QStringLiteral("Settings"));
    QTest::mouseClick(settingsButton, Qt::LeftButton);
    // The click adds exactly one URL to the harness's opened-URL list, the macOS Privacy &
    // Security accessibility pane.
    ASSERT_EQ(h.openedUrls.size(), 1u);
    EXPECT_EQ(
        h.openedUrls[0].toString(),
        QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
    EXPECT_FALSE(h.state.accessibilityGranted()) << "opening the page does not change the state";
}

// On Wayland the trust says what is missing in Linux words (Plumo's input rule): the
// card says that, under its own heading, and offers no settings page, since none
// can grant the rule. X11 keeps the general text and the button.
TEST(TranscribeTab, AccessibilityWarningSaysWhatTheTrustFindsMissing) {
    // The text the trust reports as missing on Wayland; the card must show it word for word.
    const std::string missing =
        "Plumo needs to read your keyboard to notice the push-to-talk key while you work in other windows. "
        "If Plumo came as a package, its input rule is already installed: log out and in again, or unplug "
        "and plug in the keyboard. If you built Plumo from source, run \"sudo "
        "scripts/install-input-rule.sh\" "
        "in its source folder, then log out and in again.";
    // Each row gives the trust's missing text, the expected card heading and whether the settings
    // button shows; an empty missing text stands for the general accessibility case.
    const struct {
        const char* name;
        std::string missing;
        const char* title;
        bool button;
    } cases[] = {
        {"X11", "", "Accessibility Access Required", true},
        {"Wayland", missing, "Keyboard Access Required", false},
        {"X11-without-XTEST",
         "This X server does not offer the XTEST extension, which Plumo needs to paste the transcribed text "
         "into other windows. The text is left on the clipboard; paste it with Ctrl+V. X servers offer it "
         "unless they were started with it turned off.",
         "Keyboard Access Required", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHarness h;
        // The trust is set to untrusted before showing, and refreshAccessibilityStatus() then
        // makes the view read it again.
        h.accessibility.trusted = false;
        h.accessibility.missing = c.missing;
        h.show<TranscribeTab>();
        h.view->refreshAccessibilityStatus();
        h.settle();
        ASSERT_TRUE(h.find(QStringLiteral("accessibilityWarningCard"))->isVisible());
        EXPECT_EQ(h.find<QLabel>(QStringLiteral("accessibilityWarningTitle"))->text(),
                  QString::fromUtf8(c.title));
        const QString text = h.find<QLabel>(QStringLiteral("accessibilityWarningText"))->text();
        // With nothing named as missing, only the start of the general text is compared; otherwise
        // the whole text must match.
        if (c.missing.empty()) {
            EXPECT_TRUE(
                text.startsWith(QStringLiteral("Plumo uses Accessibility to provide hands-free text input")));
        } else {
            EXPECT_EQ(text, QString::fromStdString(c.missing));
        }
        EXPECT_EQ(h.find<GlassButton>(QStringLiteral("systemSettingsButton"))->isVisible(), c.button);
        // A request for the keyboard carries a keyboard symbol.
        auto* keyboard = h.find<SymbolView>(QStringLiteral("keyboardSymbol"));
        ASSERT_NE(keyboard, nullptr);
        // The keyboard symbol exists in every case but shows only when the trust names something
        // missing.
        EXPECT_EQ(keyboard->isVisible(), !c.missing.empty());
        EXPECT_EQ(keyboard->symbol(), QStringLiteral("keyboard"));
        h.screenshot(QStringLiteral("transcribe-accessibility-card-") +
                     QString::fromLatin1(c.name).toLower());

        // Granted at the next showing: no card, nothing missing.
        h.accessibility.trusted = true;
        h.view->refreshAccessibilityStatus();
        h.settle();
        EXPECT_FALSE(h.find(QStringLiteral("accessibilityWarningCard"))->isVisible());
        EXPECT_TRUE(h.state.accessibilityMissing().empty());
    }
}

TEST(TranscribeTab, RecordButtonFollowsRecordingAndMicrophoneAccess) {
    struct Case {
        bool recording;
        bool authorized;
        const char* title;
        const char* symbol;
        bool red;
    };
    // Recording turns the button red with the stop symbol; denying the microphone keeps the start
    // look but disables the button.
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
        // An untinted button has no tint value at all, not a neutral one.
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
    // Each hotkey modifier has a short label that both the hint under the button and the
    // placeholder must use.
    const Case cases[] = {{HotkeyModifier::fnKey, "FN"},
                          {HotkeyModifier::leftSuper, "L Super"},
                          {HotkeyModifier::rightControl, "R Ctrl"}};
    ViewHarness h;
    h.show<TranscribeTab>();
    for (const auto& c : cases) {
        h.settings().hotkeyModifier.set(c.key);
        h.settle();
        const QString label = QString::fromUtf8(c.label);
        // The hint is rich text, so the key name is wrapped in bold tags.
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

    // With no transcription yet the copy button is hidden and the placeholder shows.
    EXPECT_FALSE(copy->isVisible());
    EXPECT_TRUE(displayedTranscription(h).startsWith(QStringLiteral("Press the button")));

    m.isRecording.set(true);
    h.settle();
    // While recording with no live text the card shows "Listening" with an ellipsis, and copying
    // stays unavailable.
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

TEST(TranscribeTab, ErrorLineShowsWhilePresentAndWhole) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* error = h.find<LineLimitedLabel>(QStringLiteral("errorLine"));
    EXPECT_FALSE(error->isVisible());

    // A problem with an empty message still shows the error line; visibility follows whether a
    // problem exists, not its text.
    h.manager().problem.set(Problem{Problem::Kind::settingsFile, ""});
    h.settle();
    EXPECT_TRUE(error->isVisible()) << "an empty message is still a message";

    // A damaged settings file's message names two paths: every word of it shows.
    const std::string longMessage =
        "Plumo's settings file /home/someone/.config/plumo/defaults.json was damaged. It was set aside as "
        "/home/someone/.config/plumo/defaults.json.damaged-1765792800; Plumo started with the default "
        "settings and an empty history.";
    h.manager().problem.set(Problem{Problem::Kind::settingsFile, longMessage});
    h.settle();
    // More than one line break means the label wrapped the message onto at least three lines
    // instead of cutting it.
    EXPECT_GT(error->text().count(QLatin1Char('\n')), 1) << "more than two lines";
    // No ellipsis character (U+2026) may appear, so nothing was elided.
    EXPECT_FALSE(error->text().contains(QChar(0x2026)));
    QString shown = error->text();
    shown.remove(QLatin1Char('\n'));
    // Wrapping may turn spaces into line breaks, so breaks and spaces are stripped from both sides
    // before the texts are compared.
    EXPECT_EQ(shown.remove(QLatin1Char(' ')), QString::fromStdString(longMessage).remove(QLatin1Char(' ')));
    h.screenshot(QStringLiteral("popup-transcribe-long-error"));

    // Clearing the problem with nullopt hides the line again.
    h.manager().problem.set(std::nullopt);
    h.settle();
    EXPECT_FALSE(error->isVisible());
}

TEST(TranscribeTab, ClickingTheEnabledRecordButtonStartsThenStopsARecording) {
    // The ready model gives the button microphone access, so it starts enabled.
    ViewHarness h(ViewHarness::Model::ready);
    h.show<TranscribeTab>();
    auto* button = h.find<GlassButton>(QStringLiteral("recordButton"));
    ASSERT_TRUE(button->isEnabled());
    // Clicked where the user clicks: beside the label, inside the stretched button.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    h.settle();
    EXPECT_TRUE(h.manager().isRecording());
    EXPECT_EQ(button->title(), QStringLiteral("Stop Recording"));
    EXPECT_EQ(displayedTranscription(h), QStringLiteral("Listening\u2026"));

    // The stop click lands 6 pixels from the right edge for the same reason.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 6, button->height() / 2));
    // The button shows "Transcribing" until the audio queue has handed the (here too
    // short) recording over; wait for that hand-over.
    h.managers.drain();
    h.settle();
    EXPECT_FALSE(h.manager().isRecording());
    EXPECT_EQ(button->title(), QStringLiteral("Start Recording"));
    // A recording too short to transcribe must not raise a problem.
    EXPECT_FALSE(h.manager().problem().has_value());
}

TEST(TranscribeTab, TranscriptionScrollBarStaysInsideTheRoundedCard) {
    ViewHarness h;
    h.show<TranscribeTab>();
    QString text;
    // Eighty copies of the sentence make the text tall enough for the vertical scroll bar to
    // appear.
    for (int i = 0; i < 80; ++i) text += QStringLiteral("A long dictation that needs scrolling. ");
    h.manager().transcribedText.set(text.toStdString());
    h.settle();
    auto* card = h.find(QStringLiteral("transcriptionBackground"));
    auto* bar = h.find<QScrollArea>(QStringLiteral("transcriptionScroll"))->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible()) << "the text is long enough to scroll";
    QPainterPath shape;
    // The card's outline is modelled as a rectangle with corners of radius 14.
    shape.addRoundedRect(QRectF(card->rect()), 14, 14);
    const QRect onCard(bar->mapTo(card, QPoint(0, 0)), bar->size());
    // QRect's right and bottom coordinates lie one pixel inside the edge, so one is added to test
    // the bar's outer corners against the rounded shape.
    for (const QPointF corner :
         {QPointF(onCard.topLeft()), QPointF(onCard.topRight()) + QPointF(1, 0),
          QPointF(onCard.bottomLeft()) + QPointF(0, 1), QPointF(onCard.bottomRight()) + QPointF(1, 1)}) {
        EXPECT_TRUE(shape.contains(corner)) << "scroll bar corner " << corner.x() << "," << corner.y()
                                            << " lies outside the card's rounded corner";
    }
    // The text keeps 12 points from the card's edges.
    auto* label = h.find<QLabel>(QStringLiteral("transcriptionText"));
    // The label's contents start 12 pixels right of and below the card's top-left corner.
    EXPECT_EQ(label->mapTo(card, label->contentsRect().topLeft()), QPoint(12, 12));
    h.screenshot(QStringLiteral("popup-transcribe-long-text"));
}

TEST(TranscribeTab, ScreenshotsOfEachState) {
    struct Case {
        const char* name;
        bool multilingual;
        bool granted;
        bool recording;
        std::optional<Problem> error;
        std::string text;
        bool picker, warning, errorLine;
        const char* shown;
    };
    const std::string done =
        "Hold the key, speak, and let go: the words land here and in the field you were typing in.";
    // Three states: idle with an English-only model, recording with every warning and a microphone
    // problem, and a finished multilingual transcription.
    const Case cases[] = {
        {"popup-transcribe-idle", false, true, false, std::nullopt, "", false, false, false,
         "Press the button or hold FN to start"},
        {"popup-transcribe-recording-warnings", true, false, true,
         Problem{Problem::Kind::microphoneDenied, ""}, "", true, true, true, "Listening\u2026"},
        {"popup-transcribe-done", true, true, false, std::nullopt, done, true, false, false, done.c_str()},
    };
    ViewHarness h;
    // Fixing the hotkey to FN keeps the idle placeholder text predictable.
    h.settings().hotkeyModifier.set(HotkeyModifier::fnKey);
    h.show<TranscribeTab>();
    QImage previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model name alone decides whether the language picker shows.
        h.manager().currentModelName.set(c.multilingual ? "openai_whisper-base" : "openai_whisper-tiny.en");
        h.state.accessibilityGranted.set(c.granted);
        h.manager().isRecording.set(c.recording);
        h.manager().problem.set(c.error);
        h.manager().transcribedText.set(c.text);
        const QImage image = h.screenshot(QString::fromLatin1(c.name));
        // The popup is 340 by 520 logical pixels; the image is that size scaled by its device
        // pixel ratio.
        EXPECT_EQ(image.size(), QSize(340, 520) * image.devicePixelRatio());
        // The first comparison is against an empty image; after that each screenshot must differ
        // from the one before.
        EXPECT_NE(image, previous) << "each state looks different";
        previous = image;
        EXPECT_EQ(h.find(QStringLiteral("languagePicker"))->isVisible(), c.picker);
        EXPECT_EQ(h.find(QStringLiteral("accessibilityWarningCard"))->isVisible(), c.warning);
        EXPECT_EQ(h.find(QStringLiteral("errorLine"))->isVisible(), c.errorLine);
        EXPECT_EQ(displayedTranscription(h), QString::fromStdString(c.shown));
        // Everything the tab shows lies inside the popup.
        for (auto* child : h.view->tabPage()->findChildren<QWidget*>()) {
            if (!child->isVisible())
                continue;
            const QRect inPopup(child->mapTo(h.frame.get(), QPoint(0, 0)), child->size());
            EXPECT_TRUE(h.frame->rect().contains(inPopup)) << child->objectName().toStdString();
        }
    }
}

}  // namespace
}  // namespace plumo::test
