// What the popup says matches what is so: one size per model, no "No history yet"
// over a history that could not be read, a microphone picker that says it found
// none, a sign after Copy; and the small slips of a picky user (a preview that
// shows what the entry holds, hover after a wheel turn, the focus after a deletion
// with the keys, a page that keeps still under the pointer).

#include "ViewHarness.h"

#include "views/Buttons.h"
#include "views/DownloadedModelsSection.h"
#include "views/Formatters.h"
#include "views/HistoryEntryView.h"
#include "views/Labels.h"
#include "views/PopupSelector.h"
#include "views/SpeechModelSection.h"
#include "views/Style.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QFontMetrics>
#include <QToolTip>
#include <QWheelEvent>

#include <set>

namespace plumo::test {
namespace {

using Model = TranscriptionManager::DownloadedModel;
using ModelState = TranscriptionManager::ModelState;

QString fullText(QLabel* label) {
    if (auto* wrapping = qobject_cast<LineLimitedLabel*>(label))
        return wrapping->fullText();
    if (auto* elided = qobject_cast<ElidedLabel*>(label))
        return elided->fullText();
    return label->text();
}

QScrollArea* settingsScroll(ViewHarness& h) {
    return qobject_cast<QScrollArea*>(h.view->tabContent());
}

// The tiny model as the hub serves it: 152.3 MB of files. Wherever Plumo shows its
// size (the picker, a download's whole, Downloaded Models and its question) the
// figure is the same.
TEST(ModelSize, OneModelHasOneFigureEverywhere) {
    constexpr std::int64_t tiny = 152'300'000;
    ViewHarness h(ViewHarness::Model::ready);
    auto& page = h.show<SettingsTab>();
    (void)page;
    auto* picker = h.find<PopupSelector>(QStringLiteral("modelPicker"));
    ASSERT_NE(picker, nullptr);
    const auto pickerFigure = [&](const char* identifier) {
        const QString label = picker->itemText(picker->indexOfValue(QString::fromLatin1(identifier)));
        return label.section(QStringLiteral(" \u2014 "), 1);
    };
    // Before anything is known, the catalogue's figure for what the hub holds.
    h.manager().downloadedModels.set({});
    h.settle();
    EXPECT_EQ(pickerFigure("openai_whisper-tiny.en"), QStringLiteral("152 MB"));

    // Downloading: the download's whole, in the picker and in the status, alike.
    h.manager().currentModelName.set("openai_whisper-base");
    h.manager().modelDownloadAmount.set({45'000'000, 291'600'000});
    h.manager().modelState.set(ModelState::downloading());
    h.settle();
    EXPECT_EQ(pickerFigure("openai_whisper-base"), QStringLiteral("292 MB"));
    EXPECT_TRUE(
        fullText(h.find<QLabel>(QStringLiteral("modelStatusText"))).endsWith(QStringLiteral(" of 292 MB")));

    // Downloaded: what the folder holds, in the picker, the row, the total and the question.
    h.manager().modelState.set(ModelState::ready());
    h.manager().downloadedModels.set(
        {Model{"openai_whisper-base", 291'600'000, false}, Model{"openai_whisper-tiny.en", tiny, false}});
    h.settle();
    EXPECT_EQ(pickerFigure("openai_whisper-base"), QStringLiteral("292 MB"));
    EXPECT_EQ(pickerFigure("openai_whisper-tiny.en"), QStringLiteral("152 MB"));
    QStringList rowSizes;
    for (auto* label : h.frame->findChildren<QLabel*>(QStringLiteral("modelSize"))) rowSizes << label->text();
    rowSizes.sort();
    EXPECT_EQ(rowSizes, (QStringList{QStringLiteral("152 MB"), QStringLiteral("292 MB")}));
    EXPECT_EQ(fullText(h.find<QLabel>(QStringLiteral("totalSize"))), QStringLiteral("444 MB"));
    h.state.modelPendingDeletion.set(Model{"openai_whisper-tiny.en", tiny, false});
    h.settle();
    auto* alert = h.frame->findChild<ConfirmationSheet*>(QStringLiteral("deleteModelAlert"));
    ASSERT_NE(alert, nullptr);
    QStringList texts;
    for (auto* label : alert->findChildren<QLabel*>()) texts << fullText(label);
    EXPECT_TRUE(texts.join(QLatin1Char('|')).contains(QStringLiteral("This will free up 152 MB.")))
        << texts.join(QLatin1Char('|')).toStdString();
    h.state.modelPendingDeletion.set(std::nullopt);
    h.settle();

    // The one formatter, at the edges of its units.
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{152'300'000, "152 MB"}, {151'060'000, "151 MB"}, {5'430'000, "5.4 MB"},
                 {966'990'000, "967 MB"}, {999'600'000, "1 GB"},   {1'540'000'000, "1.5 GB"},
                 {300'000, "300 KB"}};
    for (const auto& s : sizes) {
        EXPECT_EQ(formatModelSize(s.bytes), s.text);
        // A download of it names the same whole.
        EXPECT_TRUE(QString::fromStdString(downloadAmountText(0, static_cast<std::uint64_t>(s.bytes)))
                        .endsWith(QStringLiteral(" of ") + QString::fromUtf8(s.text)))
            << downloadAmountText(0, static_cast<std::uint64_t>(s.bytes));
    }
}

// "Downloading… N of 151 MB" on the record button is centred: its width stays
// the same while N grows from one digit to three, so it does not move sideways.
TEST(ModelSize, TheDownloadTextOnTheButtonKeepsItsWidth) {
    ViewHarness h;
    h.show<TranscribeTab>();
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));
    h.manager().modelState.set(ModelState::downloading());
    std::set<int> widths;
    for (const std::uint64_t received : {0ull, 5'200'000ull, 45'000'000ull, 151'000'000ull}) {
        h.manager().modelDownloadAmount.set({received, 151'060'000});
        h.settle();
        SCOPED_TRACE(record->title().toStdString());
        EXPECT_TRUE(record->title().startsWith(QStringLiteral("Downloading\u2026 ")));
        EXPECT_TRUE(record->title().endsWith(QStringLiteral(" of 151 MB")));
        // Whole on the button, the unit included.
        auto* shown = record->findChild<ElidedLabel*>();
        ASSERT_NE(shown, nullptr);
        EXPECT_FALSE(shown->isElided()) << shown->text().toStdString();
        widths.insert(QFontMetrics(systemFont(13, QFont::DemiBold)).horizontalAdvance(record->title()));
    }
    EXPECT_EQ(widths.size(), 1u) << "the text changes width as its digits change";
    h.manager().modelDownloadAmount.set({45'000'000, 151'060'000});
    h.settle();
    h.screenshot(QStringLiteral("popup-transcribe-downloading-steady"));
}

// A history that could not be read is not "no history": the problem shows, and
// "No history yet" does not stand under it.
TEST(TruthfulStates, NoHistoryYetOnlyWhenThereIsNoHistory) {
    const struct {
        const char* name;
        std::optional<std::string> problem;
        bool noHistoryYet;
    } cases[] = {
        {"empty", std::nullopt, true},
        {"unreadable",
         "The stored history could not be read, so it was set aside as transcriptionHistory.unreadable.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHarness h;
        h.manager().historyProblem.set(c.problem);
        h.show<HistoryTab>();
        EXPECT_TRUE(h.find(QStringLiteral("emptyHistoryView"))->isVisible());
        EXPECT_EQ(h.find(QStringLiteral("historyProblem"))->isVisible(), c.problem.has_value());
        EXPECT_EQ(h.find(QStringLiteral("noHistoryYet"))->isVisible(), c.noHistoryYet);
        h.screenshot(QStringLiteral("popup-history-") + QString::fromLatin1(c.name));
    }
}

// No microphone at all: the picker says so, and does not open an empty list.
TEST(TruthfulStates, AnEmptyMicrophonePickerSaysNoMicrophoneFound) {
    ViewHarness h;
    h.manager().availableInputDevices.set({});
    h.show<SettingsTab>();
    h.manager().availableInputDevices.set({});
    h.settle();
    auto* picker = h.find<PopupSelector>(QStringLiteral("microphoneSelector"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->count(), 0);
    EXPECT_EQ(picker->displayedText(), QStringLiteral("No microphone found"));
    EXPECT_FALSE(picker->isEnabled());
    settingsScroll(h)->ensureWidgetVisible(picker, 0);
    EXPECT_EQ(settingsScroll(h)->horizontalScrollBar()->value(), 0) << "the page is wider than the popup";
    h.screenshot(QStringLiteral("popup-settings-no-microphone"));

    h.manager().availableInputDevices.set({{"mic", "USB Microphone", 1, false}});
    h.settle();
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_EQ(picker->itemText(0), QStringLiteral("USB Microphone"));
}

// Copy says "Copied" for a moment, on the Transcribe tab and on a history card.
// A dictation whose paste was held back (Plumo's own window had the keyboard) says
// that it waits on the clipboard, beside that text only.
TEST(TruthfulStates, CopyAndAHeldBackPasteSaySo) {
    ViewHarness h(ViewHarness::Model::ready);
    h.manager().transcribedText.set("hello world");
    h.show<TranscribeTab>();
    auto* notice = h.find<QLabel>(QStringLiteral("copyNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible());
    QTest::mouseClick(h.find<GlassButton>(QStringLiteral("copyButton")), Qt::LeftButton);
    h.settle();
    EXPECT_EQ(h.managers.clipboard.log, (std::vector<std::string>{"clear", "set:hello world"}));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Copied"));
    h.screenshot(QStringLiteral("popup-transcribe-copied"));
    QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), TranscribeTab::copiedMs + 2000);

    h.state.pasteHeldBack.set("hello world");
    h.settle();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Copied \u2014 paste it with Ctrl+V"));
    h.screenshot(QStringLiteral("popup-transcribe-paste-held-back"));
    // A newer text is not the one waiting.
    h.manager().transcribedText.set("another text");
    h.settle();
    EXPECT_FALSE(notice->isVisible());

    h.manager().transcriptionHistory.set({historyEntry("first"), historyEntry("second")});
    h.show<HistoryTab>();
    auto cards = h.frame->findChildren<HistoryEntryView*>();
    ASSERT_FALSE(cards.empty());
    HistoryEntryView* card = cards.front();
    auto* copied = card->findChild<QLabel*>(QStringLiteral("copiedNotice"));
    ASSERT_NE(copied, nullptr);
    card->setHovered(true);
    h.settle();
    EXPECT_FALSE(copied->isVisible());
    QTest::mouseClick(card->copyButton(), Qt::LeftButton);
    h.settle();
    EXPECT_TRUE(copied->isVisible());
    h.screenshot(QStringLiteral("popup-history-copied"));
    QTRY_VERIFY_WITH_TIMEOUT(!copied->isVisible(), HistoryEntryView::copiedMs + 2000);
}

// The card's three lines show the entry's lines that hold something: no blank line
// in front, and an ellipsis only where words were cut.
TEST(HistoryPreview, ShowsTheLinesThatHoldSomethingAndCutsOnlyWhatDoesNotFit) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"First line\nSecond line\n\nFourth line", "First line\nSecond line\nFourth line"},
        {"\n\n  Indented start\n", "Indented start"},
        {"One\n\n\nTwo", "One\nTwo"},
        {"Plain", "Plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ViewHarness h;
        h.manager().transcriptionHistory.set({historyEntry(c.text)});
        h.show<HistoryTab>();
        auto* text = h.frame->findChild<LineLimitedLabel*>(QStringLiteral("entryText"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), QString::fromUtf8(c.shown));
        EXPECT_FALSE(text->text().contains(QChar(0x2026)));
        if (std::string(c.text).starts_with("First"))
            h.screenshot(QStringLiteral("popup-history-multiline"));
    }
    // More lines than three: cut at the third, which ends in the ellipsis; Copy takes all.
    ViewHarness h;
    h.manager().transcriptionHistory.set({historyEntry("One\nTwo\n\nThree\nFour")});
    h.show<HistoryTab>();
    auto* text = h.frame->findChild<LineLimitedLabel*>(QStringLiteral("entryText"));
    EXPECT_TRUE(text->text().startsWith(QStringLiteral("One\nTwo\nThree"))) << text->text().toStdString();
    EXPECT_TRUE(text->text().endsWith(QChar(0x2026)));
}

// A wheel turn over the list moves another card under the still pointer: that card
// shows its buttons, and a click on its Copy works, without moving the mouse.
TEST(HistoryHover, AfterAWheelTurnTheCardUnderThePointerTakesClicks) {
    ViewHarness h;
    std::vector<TranscriptionEntry> entries;
    for (int i = 0; i < 12; ++i) entries.push_back(historyEntry("entry " + std::to_string(i)));
    h.manager().transcriptionHistory.set(entries);
    h.show<HistoryTab>();
    auto* scroll = h.find<QScrollArea>(QStringLiteral("historyScroll"));
    ASSERT_NE(scroll, nullptr);
    auto cardAt = [&](QPoint inViewport) -> HistoryEntryView* {
        for (auto* card : h.frame->findChildren<HistoryEntryView*>()) {
            if (card->isVisible() && card->rect().contains(card->mapFrom(scroll->viewport(), inViewport)))
                return card;
        }
        return nullptr;
    };
    const QPoint at(scroll->viewport()->width() / 2, 40);
    HistoryEntryView* before = cardAt(at);
    ASSERT_NE(before, nullptr);
    QTest::mouseMove(h.frame->windowHandle(), scroll->viewport()->mapTo(h.frame.get(), at));
    before->setHovered(true);  // as the toolkit's enter event does
    h.settle();

    QWheelEvent wheel(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -360), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &wheel);
    h.settle();
    ASSERT_GT(scroll->verticalScrollBar()->value(), 0);
    HistoryEntryView* after = cardAt(at);
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after, before);
    EXPECT_TRUE(after->isHovered()) << "the card now under the pointer";
    EXPECT_FALSE(before->isHovered());
    auto* buttons = after->findChild<QWidget*>(QStringLiteral("actionButtons"));
    EXPECT_FALSE(buttons->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTRY_COMPARE_WITH_TIMEOUT(after->hoverProgress(), 1.0, 2000);
    h.screenshot(QStringLiteral("popup-history-hover-after-wheel"));
    QTest::mouseClick(after->copyButton(), Qt::LeftButton);
    EXPECT_EQ(h.managers.clipboard.log.back(), "set:" + after->entry().text);
}

// Deleting a downloaded model with the keyboard: the focus goes to the next row's
// trash button (or the one above), never out of the page.
TEST(DownloadedModelsKeyboard, AfterADeletionTheFocusStaysInTheList) {
    ViewHarness h(ViewHarness::Model::ready);
    h.managers.makeStoreModel("openai_whisper-base", 1000);
    h.managers.makeStoreModel("openai_whisper-small", 2000);
    h.show<SettingsTab>();
    h.settle();
    auto trashOf = [&](const char* name) {
        auto* row = h.find(QStringLiteral("modelRow:") + QString::fromLatin1(name));
        return row ? row->findChild<GlassButton*>(QStringLiteral("trashButton")) : nullptr;
    };
    GlassButton* trash = trashOf("openai_whisper-base");
    ASSERT_NE(trash, nullptr);
    ASSERT_TRUE(trash->isEnabled());
    settingsScroll(h)->ensureWidgetVisible(trash, 0);
    trash->setFocus(Qt::TabFocusReason);
    h.settle();
    ASSERT_EQ(QApplication::focusWidget(), trash);
    auto press = [&](Qt::Key key) {
        QTest::keyClick(h.frame->windowHandle(), key);
        h.settle();
    };
    press(Qt::Key_Space);
    auto* alert = h.frame->findChild<ConfirmationSheet*>(QStringLiteral("deleteModelAlert"));
    ASSERT_NE(alert, nullptr);
    // The question's first focus is Cancel: Tab to Delete, then Return.
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), alert->confirmButton());
    press(Qt::Key_Return);
    ASSERT_EQ(h.manager().downloadedModels().size(), 2u) << "the model was not deleted";
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "the focus vanished";
    EXPECT_EQ(focused, trashOf("openai_whisper-small")) << focused->objectName().toStdString();
    h.screenshot(QStringLiteral("keyboard-settings-after-model-delete"));
}

// A model arriving while the user points further down the page: the Downloaded
// Models card grows by a row, and the control under the pointer stays under it.
TEST(SettingsPageAnchor, AGrowingCardAboveThePointerDoesNotMoveThePage) {
    ViewHarness h(ViewHarness::Model::ready);
    h.show<SettingsTab>();
    h.settle();
    QScrollArea* scroll = settingsScroll(h);
    ASSERT_NE(scroll, nullptr);
    QWidget* target = h.find(QStringLiteral("section:Output"));
    ASSERT_NE(target, nullptr);
    scroll->ensureWidgetVisible(target, 0, 200);
    h.settle();
    const QPoint pointerInViewport = target->mapTo(scroll->viewport(), QPoint(20, 20));
    QCursor::setPos(scroll->viewport()->mapToGlobal(pointerInViewport));
    const int before = target->mapTo(scroll->viewport(), QPoint(0, 0)).y();

    auto models = h.manager().downloadedModels();
    models.push_back(Model{"openai_whisper-base", 291'600'000, false});
    h.manager().downloadedModels.set(models);
    QTest::qWait(50);
    h.settle();
    EXPECT_EQ(target->mapTo(scroll->viewport(), QPoint(0, 0)).y(), before)
        << "the page moved under the pointer";
    h.screenshot(QStringLiteral("popup-settings-model-arrived"));
}

// Every tooltip of the popup has one look: a button's (drawn by the tooltip palette)
// and the model picker's (a widget with a style sheet of its own) alike.
TEST(Tooltips, OneLookForEveryTooltip) {
    ViewHarness h(ViewHarness::Model::ready);
    h.managers.makeStoreModel("openai_whisper-base", 1000);
    h.show<SettingsTab>();
    h.settle();
    auto look = [&](QWidget* owner, const QString& name) {
        QToolTip::showText(owner->mapToGlobal(QPoint(4, 4)), QStringLiteral("Delete this model"), owner);
        QApplication::processEvents();
        QWidget* tip = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible())
                tip = w;
        }
        EXPECT_NE(tip, nullptr);
        const QImage image = tip ? tip->grab().toImage() : QImage();
        if (!image.isNull())
            ViewHarness::save(image, name);
        QToolTip::hideText();
        QTest::qWait(50);
        return image;
    };
    auto* row = h.find(QStringLiteral("modelRow:openai_whisper-base"));
    ASSERT_NE(row, nullptr);
    const QImage button =
        look(row->findChild<QWidget*>(QStringLiteral("trashButton")), QStringLiteral("tooltip-button"));
    const QImage picker = look(h.find(QStringLiteral("modelPicker")), QStringLiteral("tooltip-picker"));
    ASSERT_FALSE(button.isNull());
    ASSERT_FALSE(picker.isNull());
    // The same frame and ground (a style sheet's frame may sit a pixel further out).
    const int px = static_cast<int>(std::lround(button.devicePixelRatio()));
    EXPECT_LE(std::abs(button.width() - picker.width()), 2 * px);
    EXPECT_LE(std::abs(button.height() - picker.height()), 2 * px);
    const auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) <= 6;
    };
    EXPECT_TRUE(near(button.pixel(0, button.height() / 2), picker.pixel(0, picker.height() / 2))) << "the frame";
    const QPoint ground(3 * px, button.height() / 2);
    EXPECT_TRUE(near(button.pixel(ground), picker.pixel(ground.x(), picker.height() / 2))) << "the ground";
    EXPECT_LT(QColor(picker.pixel(ground.x(), picker.height() / 2)).lightness(), 80)
        << "the picker's tooltip is not dark";
}

}  // namespace
}  // namespace plumo::test
