#include "ViewHarness.h"

#include "support/QtMessageCapture.h"
#include "views/ConfirmationSheet.h"
#include "views/HistoryTab.h"
#include "views/Labels.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

std::vector<HistoryEntryView*> cards(ViewHarness& h) {
    std::vector<HistoryEntryView*> found;
    for (auto* card : h.frame->findChildren<HistoryEntryView*>()) {
        if (card->isVisible())
            found.push_back(card);
    }
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    return found;
}

// Moves the pointer through the window, as a real pointer would.
void movePointer(ViewHarness& h, QWidget* over) {
    QTest::mouseMove(h.frame->windowHandle(), over->mapTo(h.frame.get(), over->rect().center()));
    QApplication::processEvents();
}

// The history as a manager started afresh on the stored data reads it back.
std::vector<TranscriptionEntry> savedHistory(const ViewHarness& h) {
    ManagerHarness next;
    if (auto data = h.managers.defaults.dataForKey("transcriptionHistory"))
        next.defaults.setData("transcriptionHistory", *data);
    return next.start().transcriptionHistory();
}

void clickThroughWindow(ViewHarness& h, QWidget* at) {
    QTest::mouseClick(h.frame->windowHandle(), Qt::LeftButton, {},
                      at->mapTo(h.frame.get(), at->rect().center()));
    QApplication::processEvents();
}

// A text longer than three lines ends in an ellipsis after a whole word.
TEST(HistoryTab, TheThreeLineClampEndsAtAWordBoundary) {
    ViewHarness h;
    const QString full = QStringLiteral(
        "Remember to send the quarterly figures to accounting before Thursday afternoon and ask whether "
        "the new spreadsheet template handles the currency conversions that caused trouble last month");
    h.manager().transcriptionHistory.set({historyEntry(full.toStdString())});
    h.show<HistoryTab>();
    auto* text = h.frame->findChild<LineLimitedLabel*>(QStringLiteral("entryText"));
    ASSERT_NE(text, nullptr);
    QString shown = text->text();
    ASSERT_EQ(shown.count(QLatin1Char('\n')), 2) << shown.toStdString();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
    shown.chop(1);
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    ASSERT_TRUE(full.startsWith(shown)) << shown.toStdString();
    EXPECT_EQ(full.at(shown.size()), QLatin1Char(' ')) << "the ellipsis cuts a word: " << shown.toStdString();
    h.screenshot(QStringLiteral("popup-history-clamp"));
}

// One entry is counted in the singular.
TEST(HistoryTab, TheCountSaysEntryForOneAndEntriesOtherwise) {
    ViewHarness h;
    h.show<HistoryTab>();
    const std::pair<std::size_t, const char*> cases[] = {{1, "1 entry"}, {2, "2 entries"}};
    for (const auto& [count, text] : cases) {
        std::vector<TranscriptionEntry> entries;
        for (std::size_t i = 0; i < count; ++i) entries.push_back(historyEntry("words"));
        h.manager().transcriptionHistory.set(entries);
        h.settle();
        EXPECT_EQ(h.find<QLabel>(QStringLiteral("historyCount"))->text(), QString::fromLatin1(text));
    }
    h.screenshot(QStringLiteral("popup-history-two"));
}

TEST(HistoryTab, EmptyHistoryShowsOnlyTheNote) {
    ViewHarness h;
    h.show<HistoryTab>();
    EXPECT_TRUE(h.find(QStringLiteral("emptyHistoryView"))->isVisible());
    EXPECT_FALSE(h.find(QStringLiteral("historyHeader"))->isVisible());
    EXPECT_FALSE(h.find(QStringLiteral("historyScroll"))->isVisible());
    h.screenshot(QStringLiteral("popup-history-empty"));
}

TEST(HistoryTab, EntriesThatCouldNotBeReadAreSaidAboveTheList) {
    ViewHarness h;
    h.show<HistoryTab>();
    auto* problem = h.find<LineLimitedLabel>(QStringLiteral("historyProblem"));
    EXPECT_FALSE(problem->isVisible());
    const std::string said =
        "1 history entry could not be read. A copy of the stored history was kept as "
        "/home/someone/.config/plumo/defaults.json.transcriptionHistory.damaged-1765792800.";
    h.manager().historyProblem.set(said);
    h.manager().transcriptionHistory.set({historyEntry("what could be read")});
    h.settle();
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->fullText(), QString::fromStdString(said));
    EXPECT_FALSE(problem->text().contains(QChar(0x2026))) << "shown whole";
    h.screenshot(QStringLiteral("popup-history-problem"));
}

TEST(HistoryTab, CardsShowLanguageInCapitalsAndThreeLinesOfText) {
    ViewHarness h;
    const std::string longText(900, 'w');
    h.manager().transcriptionHistory.set({historyEntry("Hello there", "auto"),
                                          historyEntry("Guten Tag", "de"), historyEntry(longText, "en-US")});
    h.show<HistoryTab>();
    EXPECT_EQ(h.find<QLabel>(QStringLiteral("historyCount"))->text(), QStringLiteral("3 entries"));
    auto shown = cards(h);
    ASSERT_EQ(shown.size(), 3u);
    auto language = [](HistoryEntryView* card) {
        return card->findChild<QLabel*>(QStringLiteral("entryLanguage"))->text();
    };
    EXPECT_EQ(language(shown[0]), QStringLiteral("AUTOMATIC"));
    EXPECT_EQ(language(shown[1]), QStringLiteral("GERMAN"));
    EXPECT_EQ(language(shown[2]), QStringLiteral("ENGLISH (US)"));
    auto* text = shown[2]->findChild<LineLimitedLabel*>(QStringLiteral("entryText"));
    EXPECT_EQ(text->text().count(QLatin1Char('\n')), 2) << "three lines";
    EXPECT_TRUE(text->text().endsWith(QChar(0x2026)));

    // Copy takes the whole text, not the three lines shown.
    shown[2]->copyEntry();
    EXPECT_EQ(h.managers.clipboard.contents, longText);
    h.screenshot(QStringLiteral("popup-history-list"));
}

TEST(HistoryTab, ButtonsAppearAndTakeClicksOnlyUnderThePointer) {
    ViewHarness h;
    h.manager().transcriptionHistory.set({historyEntry("first"), historyEntry("second")});
    h.show<HistoryTab>();
    auto shown = cards(h);
    ASSERT_EQ(shown.size(), 2u);
    HistoryEntryView* card = shown[0];
    auto* copy = card->copyButton();
    auto* buttons = card->findChild<QWidget*>(QStringLiteral("actionButtons"));
    EXPECT_FALSE(card->isHovered());
    EXPECT_TRUE(buttons->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(card->hoverProgress(), 0);

    // The pointer finds the card, not the hidden Copy button, where the button lies.
    const QPoint copyCentre = copy->mapTo(h.frame.get(), copy->rect().center());
    EXPECT_NE(h.frame->childAt(copyCentre), copy);

    movePointer(h, card);
    ASSERT_TRUE(card->isHovered());
    EXPECT_FALSE(cards(h)[1]->isHovered()) << "only the card under the pointer";
    EXPECT_FALSE(buttons->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTRY_COMPARE_WITH_TIMEOUT(card->hoverProgress(), 1.0, 2000);
    h.screenshot(QStringLiteral("popup-history-hover"));

    EXPECT_EQ(h.frame->childAt(copyCentre), copy);
    clickThroughWindow(h, copy);
    EXPECT_EQ(h.managers.clipboard.log, (std::vector<std::string>{"clear", "set:first"}));

    movePointer(h, h.find(QStringLiteral("historyHeader")));
    EXPECT_FALSE(card->isHovered());
    EXPECT_TRUE(buttons->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTRY_COMPARE_WITH_TIMEOUT(card->hoverProgress(), 0.0, 2000);
    EXPECT_NE(h.frame->childAt(copyCentre), copy);
}

TEST(HistoryTab, DeleteRemovesOnlyThatEntry) {
    ViewHarness h;
    auto keep1 = historyEntry("one"), gone = historyEntry("two"), keep2 = historyEntry("three");
    h.manager().transcriptionHistory.set({keep1, gone, keep2});
    h.show<HistoryTab>();
    auto shown = cards(h);
    ASSERT_EQ(shown.size(), 3u);
    movePointer(h, shown[1]);
    clickThroughWindow(h, shown[1]->deleteButton());
    h.settle();
    EXPECT_EQ(h.manager().transcriptionHistory(), (std::vector<TranscriptionEntry>{keep1, keep2}));
    EXPECT_EQ(savedHistory(h), (std::vector<TranscriptionEntry>{keep1, keep2})) << "the deletion is saved";
    EXPECT_EQ(h.find<QLabel>(QStringLiteral("historyCount"))->text(), QStringLiteral("2 entries"));
    EXPECT_EQ(cards(h).size(), 2u);
}

TEST(HistoryTab, ClearAllAsksFirst) {
    enum class Close { deleteAll, cancel, escape, clickOutside };
    struct Case {
        const char* name;
        Close close;
        bool emptied;
    };
    const Case cases[] = {{"Delete All", Close::deleteAll, true},
                          {"Cancel", Close::cancel, false},
                          {"Escape", Close::escape, false},
                          {"click outside", Close::clickOutside, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHarness h;
        h.manager().transcriptionHistory.set({historyEntry("a"), historyEntry("b")});
        h.manager().saveHistory();
        const auto stored = h.manager().transcriptionHistory();
        auto& tab = h.show<HistoryTab>();
        const QImage before = h.grab();
        QTest::mouseClick(h.find<QAbstractButton>(QStringLiteral("clearAllButton")), Qt::LeftButton);
        h.settle();
        EXPECT_TRUE(h.state.showClearHistoryConfirmation());
        ConfirmationSheet* dialog = tab.clearHistoryDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->title(), QStringLiteral("Delete all transcription history?"));
        EXPECT_EQ(dialog->message(),
                  QStringLiteral("This will permanently remove every entry. This action can't be undone."));
        EXPECT_EQ(dialog->confirmButton()->title(), QStringLiteral("Delete All"));
        EXPECT_EQ(dialog->cancelButton()->title(), QStringLiteral("Cancel"));
        const QImage shown = c.close == Close::deleteAll
                                 ? h.screenshot(QStringLiteral("popup-history-clear-dialog"))
                                 : h.grab();
        expectOpaqueCardOverDimmedPopup(h, *dialog, before, shown);

        switch (c.close) {
            case Close::deleteAll:
                QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
                break;
            case Close::cancel:
                QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
                break;
            case Close::escape:
                QTest::keyClick(dialog, Qt::Key_Escape);
                break;
            case Close::clickOutside:
                QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
                break;
        }
        h.settle();
        EXPECT_FALSE(h.state.showClearHistoryConfirmation());
        EXPECT_EQ(tab.clearHistoryDialog(), nullptr);
        EXPECT_EQ(h.manager().transcriptionHistory().empty(), c.emptied);
        EXPECT_EQ(savedHistory(h), c.emptied ? std::vector<TranscriptionEntry>{} : stored)
            << "what the user sees is what is stored";
        EXPECT_EQ(h.find(QStringLiteral("emptyHistoryView"))->isVisible(), c.emptied);
    }
}

TEST(HistoryTab, CardsNameLanguagesInEnglishUnderTheCLocales) {
    for (const char* name : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        ViewHarness h;
        const QLocale previous;
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        ASSERT_EQ(QLocale().language(), QLocale::C);
        h.manager().transcriptionHistory.set(
            {historyEntry("Hallo", "de"), historyEntry("Hello", "en"), historyEntry("Ol\u00e1", "pt")});
        h.show<HistoryTab>();
        QStringList languages;
        for (auto* card : cards(h))
            languages << card->findChild<QLabel*>(QStringLiteral("entryLanguage"))->text();
        QLocale::setDefault(previous);
        EXPECT_EQ(languages, (QStringList{"GERMAN", "ENGLISH", "PORTUGUESE"}));
    }
}

TEST(HistoryTab, LeavingTheTabMidHoverPaintsWithoutQtWarnings) {
    ViewHarness h;
    h.manager().transcriptionHistory.set({historyEntry("first"), historyEntry("second")});
    h.show<HistoryTab>();
    movePointer(h, cards(h)[0]);
    QTRY_COMPARE_WITH_TIMEOUT(cards(h)[0]->hoverProgress(), 1.0, 2000);
    QtMessageCapture messages;
    // The tab fades out while its cards repaint; every frame of the fade is painted.
    h.view->selectTab(0);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < MenuBarView::contentFadeMs + 100) {
        h.frame->repaint();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    h.waitForTab();
    // (The headless test display cannot grab the keyboard for the popup and says so.)
    QStringList warnings = messages.messages();
    warnings.removeIf(
        [](const QString& m) { return m.startsWith(QStringLiteral("This plugin does not support")); });
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(HistoryTab, CardsAreBuiltAsTheyScrollIntoView) {
    ViewHarness h;
    std::vector<TranscriptionEntry> history;
    for (int i = 0; i < 50; ++i) history.push_back(historyEntry("entry " + std::to_string(i)));
    h.manager().transcriptionHistory.set(history);
    auto& tab = h.show<HistoryTab>();
    EXPECT_LT(tab.builtCardCount(), 50);
    auto* scroll = h.find<QScrollArea>(QStringLiteral("historyScroll"));
    for (int i = 0; i < 20 && tab.builtCardCount() < 50; ++i) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        h.settle();
    }
    EXPECT_EQ(tab.builtCardCount(), 50);
    EXPECT_EQ(h.find<QLabel>(QStringLiteral("historyCount"))->text(), QStringLiteral("50 entries"));
}

}  // namespace
}  // namespace plumo::test
