/*
 * Widget tests for HistoryTab, run through ViewHarness: each test sets the manager's
 * transcriptionHistory, shows the tab, and finds the visible entry cards in top-to-bottom order.
 * Pointer moves and clicks go through the window handle, so hover state and hit-testing behave as
 * they would for a user. savedHistory starts a fresh manager harness on the stored defaults to
 * confirm what was persisted, and screenshots record each state.
 */
#include "ViewHarness.h"

#include "support/QtMessageCapture.h"
#include "views/ConfirmationSheet.h"
#include "views/HistoryTab.h"
#include "views/Labels.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

// findChildren does not return widgets in layout order, so the visible cards are sorted by their y
// position.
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
    // Only the stored history key is copied, so the fresh manager reads exactly what was saved.
    ManagerHarness next;
    if (auto data = h.managers.defaults.dataForKey("transcriptionHistory"))
        next.defaults.setData("transcriptionHistory", *data);
    return next.start().transcriptionHistory();
}

// A click through the window lands on whatever widget is topmost at that point, so a button that
// ignores the mouse is not hit.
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
    // Two line breaks means three lines shown, and the last character is the ellipsis U+2026.
    ASSERT_EQ(shown.count(QLatin1Char('\n')), 2) << shown.toStdString();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
    shown.chop(1);
    // With the ellipsis removed and the breaks turned back into spaces, the text must be a prefix
    // of the full text, and the next character of the full text must be a space.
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
        // Lets the tab process the history change before the count is read.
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
    // Hidden while there is no problem text. Once the text is set it is shown in full, without an
    // ellipsis.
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
    // 900 characters with no spaces: the label still clamps to three lines and ends in an
    // ellipsis.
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
    // Language codes are shown as upper-case names: "auto" becomes AUTOMATIC and "en-US" becomes
    // ENGLISH (US).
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
    // Before hover, the buttons ignore the mouse, so hit-testing at the Copy button's centre finds
    // the card rather than the button.
    EXPECT_TRUE(buttons->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(card->hoverProgress(), 0);

    // The pointer finds the card, not the hidden Copy button, where the button lies.
    const QPoint copyCentre = copy->mapTo(h.frame.get(), copy->rect().center());
    EXPECT_NE(h.frame->childAt(copyCentre), copy);

    movePointer(h, card);
    ASSERT_TRUE(card->isHovered());
    EXPECT_FALSE(cards(h)[1]->isHovered()) << "only the card under the pointer";
    EXPECT_FALSE(buttons->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Hover progress animates towards 1; QTRY polls for up to 2 s.
    QTRY_COMPARE_WITH_TIMEOUT(card->hoverProgress(), 1.0, 2000);
    h.screenshot(QStringLiteral("popup-history-hover"));

    EXPECT_EQ(h.frame->childAt(copyCentre), copy);
    clickThroughWindow(h, copy);
    // Copy clears the clipboard, then sets it to the entry's text.
    EXPECT_EQ(h.managers.clipboard.log, (std::vector<std::string>{"clear", "set:first"}));

    // Moving the pointer onto the header ends the hover: the buttons ignore the mouse again, and
    // the progress falls back to 0.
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
    // The pointer has to hover the card first, or the click through the window would miss the
    // delete button.
    movePointer(h, shown[1]);
    clickThroughWindow(h, shown[1]->deleteButton());
    h.settle();
    EXPECT_EQ(h.manager().transcriptionHistory(), (std::vector<TranscriptionEntry>{keep1, keep2}));
    EXPECT_EQ(savedHistory(h), (std::vector<TranscriptionEntry>{keep1, keep2})) << "the deletion is saved";
    EXPECT_EQ(h.find<QLabel>(QStringLiteral("historyCount"))->text(), QStringLiteral("2 entries"));
    EXPECT_EQ(cards(h).size(), 2u);
}

TEST(HistoryTab, ClearAllAsksFirst) {
    // The dialog is closed in each of four ways; only Delete All empties the history.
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
        // A new harness for each case, so no case starts from another case's result.
        ViewHarness h;
        h.manager().transcriptionHistory.set({historyEntry("a"), historyEntry("b")});
        // The history is saved first, so the stored copy matches what is shown before the dialog
        // opens.
        h.manager().saveHistory();
        const auto stored = h.manager().transcriptionHistory();
        auto& tab = h.show<HistoryTab>();
        // Grabbed before the dialog opens, to compare against the dimmed popup.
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
        // The screenshot is saved only once, in the Delete All case; the other cases just grab the
        // image.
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
                // The point (3, 3) of the sheet lies at its corner, which is a click outside the
                // dialog's card.
                QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
                break;
        }
        h.settle();
        EXPECT_FALSE(h.state.showClearHistoryConfirmation());
        EXPECT_EQ(tab.clearHistoryDialog(), nullptr);
        EXPECT_EQ(h.manager().transcriptionHistory().empty(), c.emptied);
        // Both the in-memory and the stored history must match the choice made.
        EXPECT_EQ(savedHistory(h), c.emptied ? std::vector<TranscriptionEntry>{} : stored)
            << "what the user sees is what is stored";
        EXPECT_EQ(h.find(QStringLiteral("emptyHistoryView"))->isVisible(), c.emptied);
    }
}

// Under the C locales, language names still come out in English.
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
        // The previous default locale is restored before the check, so the other cases and tests
        // keep it.
        QLocale::setDefault(previous);
        EXPECT_EQ(languages, (QStringList{"GERMAN", "ENGLISH", "PORTUGUESE"}));
    }
}

// Leaves the tab while a card is hovered. Every frame of the fade is repainted while Qt messages
// are captured, and any warning other than the headless keyboard-grab notice fails the test.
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
    // The loop runs for the fade's length plus 100 ms, forcing a repaint each time round.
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

// Cards are built lazily. Fewer than 50 exist at first, and scrolling to the end up to 20 times
// must build all of them.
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

// A history of `count` entries, newest first, of texts that take one to three lines.
std::vector<TranscriptionEntry> mixedHistory(int count) {
    std::vector<TranscriptionEntry> history;
    for (int i = 0; i < count; ++i) {
        std::string text = "Entry " + std::to_string(i) + ":";
        for (int word = 0; word < (i % 4) * 9; ++word) text += " words";
        history.push_back(historyEntry(text));
    }
    return history;
}

// Scrolls to the end of the list until every card is built and the range stays.
void scrollToTheEnd(ViewHarness& h, HistoryTab& tab, int count) {
    auto* bar = h.find<QScrollArea>(QStringLiteral("historyScroll"))->verticalScrollBar();
    // At most 40 rounds. The loop stops once every card is built, the range has stopped growing,
    // and the bar sits at its end.
    for (int i = 0; i < 40; ++i) {
        const int before = bar->maximum();
        bar->setValue(bar->maximum());
        h.settle();
        if (tab.builtCardCount() == count && bar->maximum() == before && bar->value() == bar->maximum())
            return;
    }
}

// At the end of the range the last card sits on the list's bottom padding, not above
// an empty page; each showing starts at the newest entry.
TEST(HistoryTab, TheListEndsAtTheLastCardAndEachShowingStartsAtTheNewest) {
    // Run with 19 and with 50 entries.
    for (int count : {19, 50}) {
        SCOPED_TRACE(count);
        ViewHarness h;
        h.manager().transcriptionHistory.set(mixedHistory(count));
        auto* tab = &h.show<HistoryTab>();
        // The tab's list; a tab chosen again is built anew.
        auto* scroll = h.find<QScrollArea>(QStringLiteral("historyScroll"));
        auto* bar = scroll->verticalScrollBar();
        // Looks up the scroll area again each time, because showing the tab again builds a new
        // list.
        auto expectNewestOnTop = [&](const char* when) {
            SCOPED_TRACE(when);
            scroll = h.find<QScrollArea>(QStringLiteral("historyScroll"));
            bar = scroll->verticalScrollBar();
            EXPECT_EQ(bar->value(), 0);
            auto shown = cards(h);
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.front()->entry().text, h.manager().transcriptionHistory().front().text);
            // The newest card sits at the very top of the viewport.
            EXPECT_EQ(shown.front()->mapTo(scroll->viewport(), QPoint(0, 0)).y(), 0);
        };
        expectNewestOnTop("first showing");

        scrollToTheEnd(h, *tab, count);
        ASSERT_EQ(tab->builtCardCount(), count);
        ASSERT_GT(bar->maximum(), 0);
        const auto shown = cards(h);
        ASSERT_EQ(static_cast<int>(shown.size()), count);
        // The list's bottom padding is 14 px; the last card's bottom plus this padding must equal
        // the viewport's height exactly.
        const int bottomPadding = 14;
        const int lastBottom = shown.back()->mapTo(scroll->viewport(), QPoint(0, shown.back()->height())).y();
        EXPECT_EQ(lastBottom + bottomPadding, scroll->viewport()->height())
            << "empty space below the last card at the end of the range";
        h.screenshot(QStringLiteral("popup-history-end-%1").arg(count));

        // Closed and opened again; another tab and back.
        h.frame->hide();
        h.settle();
        tab = &h.show<HistoryTab>();
        expectNewestOnTop("popup opened again");
        scrollToTheEnd(h, *tab, count);
        h.view->selectTab(0);
        h.waitForTab();
        tab = &h.show<HistoryTab>();
        expectNewestOnTop("tab chosen again");
    }
}

// A stored history may hold two entries with one id: each entry still has one card,
// through later renders, edits and the deletion of that id.
TEST(HistoryTab, EntriesSharingAnIdHaveOneCardEach) {
    ViewHarness h;
    auto shared = historyEntry("first of two");
    // A copy keeps the same id with different text.
    auto twin = shared;
    twin.text = "second of two";
    auto other = historyEntry("another");
    h.manager().transcriptionHistory.set({shared, other, twin});
    h.show<HistoryTab>();
    auto shownTexts = [&h] {
        std::vector<std::string> texts;
        for (auto* card : cards(h)) texts.push_back(card->entry().text);
        return texts;
    };
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"first of two", "another", "second of two"}));

    // Renders for reasons that leave the list as it is.
    for (const char* text : {"one", "two", "three"}) {
        // Changes to transcribedText cause renders that leave the list unchanged.
        h.manager().transcribedText.set(text);
        h.settle();
    }
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"first of two", "another", "second of two"}));

    // A new entry on top, and one entry of the pair edited.
    auto newest = historyEntry("newest");
    twin.text = "second of two, edited";
    h.manager().transcriptionHistory.set({newest, shared, other, twin});
    h.settle();
    EXPECT_EQ(shownTexts(),
              (std::vector<std::string>{"newest", "first of two", "another", "second of two, edited"}));

    // Deleting the shared id takes both entries and both cards.
    auto now = cards(h);
    ASSERT_EQ(now.size(), 4u);
    movePointer(h, now[1]);
    clickThroughWindow(h, now[1]->deleteButton());
    h.settle();
    EXPECT_EQ(h.manager().transcriptionHistory().size(), 2u);
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"newest", "another"}));
    EXPECT_EQ(h.find<QLabel>(QStringLiteral("historyCount"))->text(), QStringLiteral("2 entries"));
}

// A long text is clamped from its beginning alone, and shows the same three lines
// as the whole text laid out; texts whose first characters do not fill three lines
// (narrow letters, short lines, no spaces) take as much as they need.
TEST(HistoryTab, TheClampOfALongTextIsThatOfTheWholeText) {
    // A reference label with the same font and width, given only the beginning of the text, sets
    // the expected three lines. The same beginning, extended to over a million characters, must
    // clamp to the same text.
    const QString sentence = QStringLiteral("We should move the planning meeting to Thursday morning. ");
    struct Case {
        const char* name;
        QString start;
    };
    // The cases cover texts whose beginnings lay out differently: narrow glyphs, no break points,
    // explicit line breaks, and combining marks that take no width.
    const Case cases[] = {
        {"sentences", sentence.repeated(20)},
        {"narrow letters", QStringLiteral("il ").repeated(400)},
        {"no spaces", QString(1200, QLatin1Char('w'))},
        {"short lines", QStringLiteral("a\n").repeated(3) + QStringLiteral("ok ").repeated(300)},
        {"marks that take no room", QString(700, QChar(0x0301)) + sentence.repeated(10)},
    };
    ViewHarness h;
    h.manager().transcriptionHistory.set({historyEntry("x")});
    h.show<HistoryTab>();
    auto* label = cards(h).front()->findChild<LineLimitedLabel*>(QStringLiteral("entryText"));
    ASSERT_NE(label, nullptr);
    const int width = label->contentsRect().width();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference: the beginning alone, laid out whole (it is already past three lines).
        LineLimitedLabel reference(3);
        reference.setFont(label->font());
        reference.resize(width, 100);
        reference.setFullText(c.start);
        ASSERT_EQ(reference.text().count(QLatin1Char('\n')), 2);
        ASSERT_TRUE(reference.text().endsWith(QChar(0x2026)));
        QString longText = c.start;
        while (longText.size() < 1 << 20) longText += sentence;
        label->setFullText(longText);
        EXPECT_EQ(label->text(), reference.text());

        // A card of that text shows the same, and copies the whole text.
        h.manager().transcriptionHistory.set({historyEntry(longText.toStdString())});
        h.settle();
        auto* card = cards(h).front();
        EXPECT_EQ(card->findChild<LineLimitedLabel*>(QStringLiteral("entryText"))->text(), reference.text());
        card->copyEntry();
        EXPECT_EQ(h.managers.clipboard.contents, longText.toStdString());
        // Looked up again from the current card, because setting the history may have rebuilt it.
        label = card->findChild<LineLimitedLabel*>(QStringLiteral("entryText"));
    }
}

}  // namespace
}  // namespace plumo::test
