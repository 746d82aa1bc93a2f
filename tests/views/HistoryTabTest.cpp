#include "ViewHarness.h"

#include "views/HistoryTab.h"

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

void clickThroughWindow(ViewHarness& h, QWidget* at) {
    QTest::mouseClick(h.frame->windowHandle(), Qt::LeftButton, {},
                      at->mapTo(h.frame.get(), at->rect().center()));
    QApplication::processEvents();
}

TEST(HistoryTab, EmptyHistoryShowsOnlyTheNote) {
    ViewHarness h;
    h.show<HistoryTab>(0, 0);
    EXPECT_TRUE(h.find(QStringLiteral("emptyHistoryView"))->isVisible());
    EXPECT_FALSE(h.find(QStringLiteral("historyHeader"))->isVisible());
    EXPECT_FALSE(h.find(QStringLiteral("historyScroll"))->isVisible());
    h.screenshot(QStringLiteral("history-empty"));
}

TEST(HistoryTab, CardsShowLanguageInCapitalsAndThreeLinesOfText) {
    ViewHarness h;
    const std::string longText(900, 'w');
    h.manager().transcriptionHistory.set({historyEntry("Hello there", "auto"),
                                          historyEntry("Guten Tag", "de"), historyEntry(longText, "en-US")});
    h.show<HistoryTab>(0, 0);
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
    h.screenshot(QStringLiteral("history-list"));
}

TEST(HistoryTab, ButtonsAppearAndTakeClicksOnlyUnderThePointer) {
    ViewHarness h;
    h.manager().transcriptionHistory.set({historyEntry("first"), historyEntry("second")});
    h.show<HistoryTab>(0, 0);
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
    h.screenshot(QStringLiteral("history-hover"));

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
    h.show<HistoryTab>(0, 0);
    auto shown = cards(h);
    ASSERT_EQ(shown.size(), 3u);
    movePointer(h, shown[1]);
    clickThroughWindow(h, shown[1]->deleteButton());
    h.settle();
    EXPECT_EQ(h.manager().transcriptionHistory(), (std::vector<TranscriptionEntry>{keep1, keep2}));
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
        auto& tab = h.show<HistoryTab>(0, 0);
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
        if (c.close == Close::deleteAll)
            h.screenshot(QStringLiteral("history-clear-dialog"));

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
        EXPECT_EQ(h.find(QStringLiteral("emptyHistoryView"))->isVisible(), c.emptied);
    }
}

TEST(HistoryTab, CardsAreBuiltAsTheyScrollIntoView) {
    ViewHarness h;
    std::vector<TranscriptionEntry> history;
    for (int i = 0; i < 50; ++i) history.push_back(historyEntry("entry " + std::to_string(i)));
    h.manager().transcriptionHistory.set(history);
    auto& tab = h.show<HistoryTab>(0, 0);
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
