// The popup under the keyboard alone: Tab walks through every tab of the popup as
// the application builds it; each stop must be a control the user can see, and it
// must look different while it has the focus. Space, Return and Escape then act
// on what is focused, and on nothing hidden.

#include "ViewHarness.h"

#include "core/SettingsManager.h"
#include "views/Buttons.h"
#include "views/ConfirmationSheet.h"
#include "views/HistoryEntryView.h"
#include "views/PopupSelector.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>

#include <set>

namespace plumo::test {
namespace {

// A key as the user types it: through the window system to the popup's window,
// which hands it to whatever has the focus (an open list first).
void press(ViewHarness& h, Qt::Key key) {
    QTest::keyClick(h.frame->windowHandle(), key);
    h.settle();
}

std::string describe(QWidget* widget) {
    if (!widget)
        return "nothing";
    return std::string(widget->metaObject()->className()) + " \"" + widget->objectName().toStdString() + "\"";
}

// The focused control is on screen: visible, not faded out, inside the popup and
// inside the visible part of any list that scrolls it.
void expectSeen(ViewHarness& h, QWidget* focused) {
    SCOPED_TRACE(describe(focused));
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->window(), h.frame.get());
    EXPECT_TRUE(focused->isVisible());
    if (auto* button = qobject_cast<GlassButton*>(focused)) {
        EXPECT_GE(button->opacity(), 0.99) << "a faded-out button has the focus";
    }
    for (QWidget* ancestor = focused->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(ancestor)) {
            const QRect shown(scroll->viewport()->mapTo(h.frame.get(), QPoint(0, 0)),
                              scroll->viewport()->size());
            const QRect place(focused->mapTo(h.frame.get(), QPoint(0, 0)), focused->size());
            EXPECT_TRUE(shown.contains(place)) << "the focused control is scrolled out of view";
        }
    }
    EXPECT_TRUE(
        h.frame->rect().contains(QRect(focused->mapTo(h.frame.get(), QPoint(0, 0)), focused->size())));
}

// The control looks different with the focus than without it.
void expectFocusShows(QWidget* focused) {
    SCOPED_TRACE(describe(focused));
    const QImage with = focused->grab().toImage();
    focused->clearFocus();
    const QImage without = focused->grab().toImage();
    focused->setFocus(Qt::TabFocusReason);
    EXPECT_NE(with, without) << "nothing shows that this control has the keyboard focus";
}

// Tab from the start of the popup until the focus comes round again; every stop in order.
std::vector<QWidget*> walk(ViewHarness& h) {
    h.view->setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> stops;
    std::set<QWidget*> seen;
    for (int i = 0; i < 80; ++i) {
        press(h, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        if (!focused || seen.contains(focused))
            break;
        expectSeen(h, focused);
        expectFocusShows(focused);
        seen.insert(focused);
        stops.push_back(focused);
    }
    return stops;
}

template <class W>
std::vector<W*> stopsOf(const std::vector<QWidget*>& stops) {
    std::vector<W*> found;
    for (QWidget* stop : stops) {
        if (auto* w = qobject_cast<W*>(stop))
            found.push_back(w);
    }
    return found;
}

// Tabs until `target` has the focus; false when the walk never reaches it.
bool tabTo(ViewHarness& h, QWidget* target) {
    for (int i = 0; i < 80 && QApplication::focusWidget() != target; ++i) press(h, Qt::Key_Tab);
    return QApplication::focusWidget() == target;
}

TEST(Keyboard, TranscribeTabEveryStopIsSeenAndShowsItsFocus) {
    ViewHarness h(ViewHarness::Model::ready);
    h.accessibility.trusted = false;
    h.manager().currentModelName.set("openai_whisper-base");  // the language picker shows
    h.manager().transcribedText.set("Some earlier words.");
    h.show<TranscribeTab>();
    h.view->refreshAccessibilityStatus();
    h.settle();

    const auto stops = walk(h);
    std::set<QString> names;
    for (QWidget* stop : stops) names.insert(stop->objectName());
    for (const char* name : {"languageSelector", "systemSettingsButton", "recordButton", "copyButton"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name << " is not reached with Tab";
    EXPECT_FALSE(names.contains(QStringLiteral("transcriptionText"))) << "the read-only text takes Tab";
    EXPECT_EQ(stopsOf<TabButton>(stops).size(), 3u);
    h.screenshot(QStringLiteral("keyboard-transcribe-focus"));

    // Space and Return press the focused button.
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));
    ASSERT_TRUE(tabTo(h, record));
    press(h, Qt::Key_Space);
    EXPECT_TRUE(h.manager().isRecording());
    press(h, Qt::Key_Return);
    EXPECT_FALSE(h.manager().isRecording());

    // Return on a tab button selects that tab.
    ASSERT_TRUE(tabTo(h, h.view->tabButton(2)));
    press(h, Qt::Key_Return);
    h.waitForTab();
    EXPECT_EQ(h.state.selectedTab(), 2);
}

TEST(Keyboard, HistoryButtonsShowWhileFocusedAndNothingHiddenDeletes) {
    ViewHarness h;
    h.manager().transcriptionHistory.set(
        {historyEntry("newest"), historyEntry("middle"), historyEntry("oldest")});
    h.show<HistoryTab>();

    const auto stops = walk(h);
    const auto buttons = stopsOf<GlassButton>(stops);
    int deleteButtons = 0;
    for (auto* button : buttons) {
        if (button->objectName() == QStringLiteral("deleteEntryButton"))
            ++deleteButtons;
    }
    EXPECT_EQ(deleteButtons, 3) << "each card's buttons are reached, and show while they have the focus";

    // Tab into the first card: its buttons show; leaving them hides them again.
    auto cards = h.frame->findChildren<HistoryEntryView*>();
    std::sort(cards.begin(), cards.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    ASSERT_EQ(cards.size(), 3u);
    h.view->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(tabTo(h, cards[0]->deleteButton()));
    QTest::qWait(HistoryEntryView::hoverAnimationMs + 50);
    h.settle();
    h.screenshot(QStringLiteral("keyboard-history-delete-focused"));
    EXPECT_EQ(cards[0]->hoverProgress(), 1.0);
    EXPECT_EQ(cards[1]->hoverProgress(), 0.0) << "only the card holding the focus shows its buttons";
    press(h, Qt::Key_Tab);
    QTest::qWait(HistoryEntryView::hoverAnimationMs + 50);
    h.settle();
    EXPECT_EQ(cards[0]->hoverProgress(), 0.0) << "the buttons hide once the focus has left them";

    // Space on a shown, focused delete button deletes that entry and only it.
    ASSERT_TRUE(tabTo(h, cards[1]->deleteButton()));
    press(h, Qt::Key_Space);
    ASSERT_EQ(h.manager().transcriptionHistory().size(), 2u);
    EXPECT_EQ(h.manager().transcriptionHistory()[0].text, "newest");
    EXPECT_EQ(h.manager().transcriptionHistory()[1].text, "oldest");
}

TEST(Keyboard, ConfirmationCardTakesReturnSpaceAndEscape) {
    enum class Answer { returnOnCancel, tabThenSpace, tabThenReturn, escape };
    struct Case {
        const char* name;
        Answer answer;
        bool cleared;
    };
    const Case cases[] = {
        {"Return on the first focus (Cancel)", Answer::returnOnCancel, false},
        {"Tab to Delete All, Space", Answer::tabThenSpace, true},
        {"Tab to Delete All, Return", Answer::tabThenReturn, true},
        {"Escape", Answer::escape, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHarness h;
        h.manager().transcriptionHistory.set({historyEntry("one"), historyEntry("two")});
        h.show<HistoryTab>();
        h.view->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(tabTo(h, h.find(QStringLiteral("clearAllButton"))));
        press(h, Qt::Key_Space);
        auto* sheet = h.frame->findChild<ConfirmationSheet*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
        expectFocusShows(sheet->cancelButton());
        if (c.answer == Answer::returnOnCancel)
            h.screenshot(QStringLiteral("keyboard-confirmation-cancel-focused"));
        // Tab stays on the card: the dimmed popup below takes no keys.
        press(h, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), sheet->confirmButton());
        press(h, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());

        switch (c.answer) {
            case Answer::returnOnCancel:
                press(h, Qt::Key_Return);
                break;
            case Answer::tabThenSpace:
                press(h, Qt::Key_Tab);
                press(h, Qt::Key_Space);
                break;
            case Answer::tabThenReturn:
                press(h, Qt::Key_Tab);
                press(h, Qt::Key_Return);
                break;
            case Answer::escape:
                press(h, Qt::Key_Escape);
                break;
        }
        EXPECT_EQ(h.frame->findChild<ConfirmationSheet*>(), nullptr);
        EXPECT_EQ(h.manager().transcriptionHistory().empty(), c.cleared);
        EXPECT_FALSE(h.state.showClearHistoryConfirmation());
        EXPECT_TRUE(h.frame->isShown()) << "answering the card leaves the popup open";
    }
}

TEST(Keyboard, SettingsPageEveryStopIsSeenAndShowsItsFocus) {
    ViewHarness h(ViewHarness::Model::ready);
    h.show<SettingsTab>();
    // A microphone to choose: an empty picker takes no focus.
    h.manager().availableInputDevices.set({{"mic", "USB Microphone", 1, false}});
    h.settle();
    const auto stops = walk(h);
    EXPECT_GE(stopsOf<PopupSelector>(stops).size(), 3u);
    EXPECT_GE(stopsOf<ToggleSwitch>(stops).size(), 3u);
    EXPECT_TRUE(std::any_of(stops.begin(), stops.end(),
                            [](QWidget* w) { return w->objectName() == QStringLiteral("checkNowButton"); }));
}

// Escape in an open list closes the list only; a second Escape closes the popup.
TEST(Keyboard, EscapeInAnOpenListClosesOnlyTheList) {
    for (const char* name : {"languageSelector", "microphoneSelector"}) {
        SCOPED_TRACE(name);
        ViewHarness h(ViewHarness::Model::ready);
        h.managers.addInputDevice(7, "usb-mic", "USB Microphone", false);
        h.manager().currentModelName.set("openai_whisper-base");
        if (std::string_view(name) == "languageSelector")
            h.show<TranscribeTab>();
        else
            h.show<SettingsTab>();
        auto* selector = h.find<PopupSelector>(QString::fromLatin1(name));
        ASSERT_NE(selector, nullptr);
        selector->setFocus(Qt::TabFocusReason);
        press(h, Qt::Key_Space);
        QWidget* list = selector->view()->window();
        ASSERT_TRUE(list->isVisible()) << "Space opens the list";
        press(h, Qt::Key_Escape);
        EXPECT_FALSE(list->isVisible());
        EXPECT_TRUE(h.frame->isShown()) << "Escape in the list closed the popup";
        press(h, Qt::Key_Escape);
        EXPECT_FALSE(h.frame->isShown());
    }
}

// The popup with an open list drawn over it where it lies on screen.
// Shows the selector `name` on its tab, scrolled into view, with its list open; none
// when the tab has no such selector.
PopupSelector* openSelector(ViewHarness& h, const char* name, bool onSettings) {
    if (onSettings)
        h.show<SettingsTab>();
    else
        h.show<TranscribeTab>();
    h.manager().refreshInputDevices();
    h.settle();
    auto* selector = h.find<PopupSelector>(QString::fromLatin1(name));
    if (!selector)
        return nullptr;
    if (auto* page = qobject_cast<QScrollArea*>(h.view->tabContent()))
        page->ensureWidgetVisible(selector);
    selector->showPopup();
    h.settle();
    return selector;
}

QImage popupWithList(ViewHarness& h, QWidget* list) {
    QImage image = h.grab();
    QPainter painter(&image);
    painter.drawPixmap(list->geometry().topLeft() - h.frame->geometry().topLeft(), list->grab());
    return image;
}

// Every list opens inside the popup, no taller than it, scrolling what does not fit,
// in the popup's dark look, with a mark before the chosen entry.
TEST(Pickers, ListsOpenInsideThePopupInItsLookWithTheChosenEntryMarked) {
    struct Case {
        const char* selector;
        bool onSettings;
        bool scrolls;
    };
    const Case cases[] = {
        {"languageSelector", false, true},
        {"microphoneSelector", true, false},
        {"modelPicker", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        ViewHarness h(ViewHarness::Model::ready);
        h.managers.addInputDevice(7, "usb-mic", "A USB Microphone With A Very Long Name Indeed, Model 2000",
                                  false);
        h.manager().currentModelName.set("openai_whisper-base");
        h.settings().sourceLanguage.set("fr-FR");
        auto* selector = openSelector(h, c.selector, c.onSettings);
        ASSERT_NE(selector, nullptr);
        QWidget* list = selector->view()->window();
        ASSERT_TRUE(list->isVisible());
        EXPECT_TRUE(h.frame->geometry().contains(list->geometry()))
            << "list " << list->geometry().x() << "," << list->geometry().y() << " " << list->width() << "x"
            << list->height() << " sticks out of the popup";
        EXPECT_EQ(selector->view()->verticalScrollBar()->maximum() > 0, c.scrolls);
        EXPECT_EQ(selector->view()->verticalScrollBar()->isVisible(), c.scrolls)
            << "a list that scrolls shows its bar";

        const QImage shown = popupWithList(h, list);
        ViewHarness::save(shown, QStringLiteral("picker-") + QString::fromLatin1(c.selector));
        // No light frame at the top or bottom of the list.
        const QImage alone = list->grab().toImage();
        for (int y : {1, 2, alone.height() - 3, alone.height() - 2}) {
            EXPECT_LT(qGray(alone.pixel(alone.width() / 2, y)), 110) << "a bright bar at row " << y;
        }
        // The chosen entry's row carries a mark in its leading column that another row lacks.
        auto* view = selector->view();
        const QRect chosen = view->visualRect(view->model()->index(selector->currentIndex(), 0));
        int other = selector->currentIndex() == 0 ? 1 : 0;
        while (other < selector->count() && selector->valueAt(other).isNull()) ++other;
        const QRect plain = view->visualRect(view->model()->index(other, 0));
        view->setCurrentIndex(QModelIndex());  // no highlight on either row
        view->viewport()->repaint();
        const QImage rows = view->viewport()->grab().toImage();
        const qreal ratio = rows.devicePixelRatio();
        auto inkIn = [&](const QRect& row) {
            int ink = 0;
            for (int y = row.top() + 3; y < row.bottom() - 2; ++y) {
                for (int x = row.left() + 6; x < row.left() + 20; ++x) {
                    ink += qGray(rows.pixel(QPointF(x * ratio, y * ratio).toPoint())) > 150;
                }
            }
            return ink;
        };
        if (chosen.isValid() && plain.isValid()) {
            EXPECT_GT(inkIn(chosen), 4) << "no mark before the chosen entry";
            EXPECT_EQ(inkIn(plain), 0);
        }
        selector->hidePopup();
    }
}

// The tooltip a widget shows where the pointer rests (none: empty).
QString toolTipAt(QWidget* widget, QPoint at) {
    // A tooltip fades out a moment after it is told to hide.
    QToolTip::hideText();
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 3000));
    QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &help);
    const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return text;
}

// An open list is as wide as its longest entry, as far as the popup has room; a
// name that still does not fit, in the list or in the selector, is shortened in the
// middle and shows whole under the pointer.
TEST(Pickers, ListsShowTheirLongestEntryWholeAndShortenOnlyWhatThePopupCannotHold) {
    const QString longName =
        QStringLiteral("Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo Input");
    struct Case {
        const char* selector;
        bool onSettings;
        bool longMicrophone;  // chosen, and listed with a name wider than the popup
    };
    const Case cases[] = {
        {"hotkeySelector", true, false},    {"modelPicker", true, false},
        {"languageSelector", false, false}, {"microphoneSelector", true, false},
        {"microphoneSelector", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + (c.longMicrophone ? " (long name)" : ""));
        ViewHarness h(ViewHarness::Model::ready);
        h.managers.addInputDevice(7, "usb-mic", "USB Microphone (Rear Panel)", false);
        if (c.longMicrophone) {
            h.managers.addInputDevice(8, "pci-mic", longName.toStdString(), false);
            h.settings().selectedInputDeviceUID.set("pci-mic");
        }
        h.manager().currentModelName.set("openai_whisper-base");
        h.settings().hotkeyModifier.set(HotkeyModifier::fnKey);
        auto* selector = openSelector(h, c.selector, c.onSettings);
        ASSERT_NE(selector, nullptr);
        QWidget* list = selector->view()->window();
        ASSERT_TRUE(list->isVisible());
        const QRect inside = h.frame->geometry().adjusted(4, 4, -4, -4);
        EXPECT_TRUE(inside.contains(list->geometry()));
        auto* view = selector->view();
        const QFontMetrics metrics(selector->font());
        for (int row = 0; row < selector->count(); ++row) {
            if (selector->valueAt(row).isNull())
                continue;  // a group title
            const QString text = selector->itemText(row);
            SCOPED_TRACE(text.toStdString());
            view->scrollTo(view->model()->index(row, 0));
            const QRect place =
                view->visualRect(view->model()->index(row, 0)).intersected(view->viewport()->rect());
            // The check mark's column before the text, a margin after it.
            const bool fits = metrics.horizontalAdvance(text) + 32 <= place.width();
            if (text == longName) {
                EXPECT_FALSE(fits);
                EXPECT_EQ(list->width(), inside.width())
                    << "a list with a name it cannot hold fills the popup";
                EXPECT_EQ(toolTipAt(view->viewport(), place.center()), text);
            } else {
                EXPECT_TRUE(fits) << "the entry is cut: row " << place.width() << " wide";
                EXPECT_TRUE(toolTipAt(view->viewport(), place.center()).isEmpty());
            }
        }
        ViewHarness::save(popupWithList(h, list),
                          QStringLiteral("picker-whole-") + QString::fromLatin1(c.selector) +
                              (c.longMicrophone ? QStringLiteral("-long") : QString()));
        selector->hidePopup();
        h.settle();

        // The selector itself: the chosen entry whole, or shortened in the middle.
        const QString shown = selector->displayedText();
        if (c.longMicrophone) {
            const qsizetype cut = shown.indexOf(QChar(0x2026));
            ASSERT_GT(cut, 0) << shown.toStdString();
            EXPECT_TRUE(longName.startsWith(shown.left(cut))) << shown.toStdString();
            EXPECT_TRUE(longName.endsWith(shown.mid(cut + 1))) << shown.toStdString();
            EXPECT_GE(shown.size() - cut - 1, 6) << "the end of the name shows";
            EXPECT_EQ(toolTipAt(selector, selector->rect().center()), longName);
        } else {
            EXPECT_EQ(shown, selector->currentText());
            EXPECT_TRUE(toolTipAt(selector, selector->rect().center()).isEmpty());
        }
    }
}

// Grey level of a pixel, 0 to 255.
int lightness(QRgb pixel) {
    return qGray(pixel);
}

// A focused switch stands out by its ring whether it is on or off: where the ring
// is drawn, the popup looks clearly lighter or darker than without it.
TEST(Keyboard, TheFocusRingShowsOnASwitchThatIsOnAsOnOneThatIsOff) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ViewHarness h;
        h.settings().muteSystemAudioWhileRecording.set(on);
        h.show<SettingsTab>();
        auto* toggle = h.find(QStringLiteral("toggleRow:Mute system audio while recording"))
                           ->findChild<ToggleSwitch*>(QStringLiteral("toggle"));
        ASSERT_NE(toggle, nullptr);
        ASSERT_EQ(toggle->isChecked(), on);
        // The switch and a little of the card around it, as the popup shows them.
        const qreal scale = h.frame->devicePixelRatio();
        const QRect around(toggle->mapTo(h.frame.get(), QPoint(-4, -4)) * scale,
                           (toggle->size() + QSize(8, 8)) * scale);
        toggle->clearFocus();
        const QImage without = h.grab().copy(around);
        toggle->setFocus(Qt::TabFocusReason);
        const QImage with = h.grab().copy(around);
        if (on)
            ViewHarness::save(h.grab(), QStringLiteral("keyboard-switch-on-focused"));
        int standsOut = 0;
        for (int y = 0; y < with.height(); ++y) {
            for (int x = 0; x < with.width(); ++x)
                standsOut += std::abs(lightness(with.pixel(x, y)) - lightness(without.pixel(x, y))) > 90;
        }
        EXPECT_GT(standsOut, static_cast<int>(60 * scale * scale))
            << "the ring hardly differs from what it is drawn on";
    }
}

// Tab round the Settings page and on again: every control it reaches is scrolled
// into view, also after the focus wrapped to the tab bar at the end of the page.
TEST(Keyboard, TabRoundTheSettingsPageKeepsEachStopInView) {
    ViewHarness h(ViewHarness::Model::ready);
    h.show<SettingsTab>();
    h.view->setFocus(Qt::OtherFocusReason);
    std::set<QWidget*> seen;
    int rounds = 0;
    for (int i = 0; i < 200 && rounds < 2; ++i) {
        press(h, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        if (focused == h.view->tabButton(0) && !seen.empty())
            ++rounds;
        seen.insert(focused);
        expectSeen(h, focused);
    }
    EXPECT_EQ(rounds, 2) << "the focus did not come round";
    // And backwards, from the first tab to the page's last control.
    for (int i = 0; i < 6; ++i) {
        press(h, Qt::Key_Backtab);
        expectSeen(h, QApplication::focusWidget());
    }
    h.screenshot(QStringLiteral("keyboard-settings-backtab"));
}

// After the clear-history question the focus is on a control the user can see:
// back on "Clear All" when nothing was deleted, on the History tab's button when
// the entries (and "Clear All" with them) are gone.
TEST(Keyboard, AfterTheClearHistoryQuestionTheFocusIsOnAVisibleControl) {
    for (bool deleteAll : {true, false}) {
        SCOPED_TRACE(deleteAll ? "Delete All" : "Cancel");
        ViewHarness h;
        h.manager().transcriptionHistory.set({historyEntry("one"), historyEntry("two")});
        h.show<HistoryTab>();
        h.view->setFocus(Qt::OtherFocusReason);
        auto* clearAll = h.find(QStringLiteral("clearAllButton"));
        ASSERT_TRUE(tabTo(h, clearAll));
        press(h, Qt::Key_Space);
        ASSERT_NE(h.frame->findChild<ConfirmationSheet*>(), nullptr);
        if (deleteAll)
            press(h, Qt::Key_Tab);
        press(h, Qt::Key_Space);
        ASSERT_EQ(h.frame->findChild<ConfirmationSheet*>(), nullptr);
        EXPECT_EQ(h.manager().transcriptionHistory().empty(), deleteAll);
        QWidget* focused = QApplication::focusWidget();
        expectSeen(h, focused);
        EXPECT_EQ(focused, deleteAll ? static_cast<QWidget*>(h.view->tabButton(1)) : clearAll)
            << describe(focused);
        if (deleteAll)
            h.screenshot(QStringLiteral("keyboard-history-after-delete-all"));
        // Tab goes on from there to the next control.
        press(h, Qt::Key_Tab);
        expectSeen(h, QApplication::focusWidget());
    }
}

// In an open list the keyboard's row is the one that looks chosen; a row the
// pointer rests on is only lit, so two rows never look alike.
TEST(Pickers, TheKeyboardsRowAndTheRowUnderThePointerLookDifferent) {
    ViewHarness h(ViewHarness::Model::ready);
    h.manager().currentModelName.set("openai_whisper-base");
    h.settings().sourceLanguage.set("en");
    h.show<TranscribeTab>();
    auto* selector = h.find<PopupSelector>(QStringLiteral("languageSelector"));
    ASSERT_NE(selector, nullptr);
    selector->setFocus(Qt::TabFocusReason);
    press(h, Qt::Key_Space);
    auto* view = selector->view();
    ASSERT_TRUE(view->window()->isVisible());
    const QModelIndex pointed = view->currentIndex();
    ASSERT_TRUE(pointed.isValid());
    QTest::mouseMove(view->viewport(), view->visualRect(pointed).center());
    h.settle();
    press(h, Qt::Key_Down);
    press(h, Qt::Key_Down);
    const QModelIndex current = view->currentIndex();
    ASSERT_NE(current.row(), pointed.row()) << "the keys did not move the current row";
    view->viewport()->repaint();
    const QImage rows = view->viewport()->grab().toImage();
    const qreal ratio = rows.devicePixelRatio();
    // How much of a row is filled with the accent colour (behind its text).
    auto accentIn = [&](const QModelIndex& index) {
        const QRect row = view->visualRect(index).intersected(view->viewport()->rect());
        int filled = 0, all = 0;
        for (int y = row.top() + 3; y < row.bottom() - 2; ++y) {
            for (int x = row.left() + 4; x < row.right() - 4; ++x) {
                const QColor c(rows.pixel(QPointF(x * ratio, y * ratio).toPoint()));
                filled += c.blue() > 200 && c.red() < 80;
                ++all;
            }
        }
        return all ? static_cast<double>(filled) / all : 0.0;
    };
    ViewHarness::save(popupWithList(h, view->window()), QStringLiteral("picker-language-keys-and-pointer"));
    EXPECT_GT(accentIn(current), 0.5) << "the keyboard's row does not look chosen";
    EXPECT_LT(accentIn(pointed), 0.1) << "the row under the pointer looks chosen too";
    press(h, Qt::Key_Escape);
}

// Where the screen leaves less room than the popup's full height (a scale factor of
// 2, a small screen), the popup is shorter: every tab still fits, the transcription
// and the lists get the height that is left, and they scroll.
TEST(PopupSize, AShortPopupKeepsEveryTabInside) {
    ViewHarness h(ViewHarness::Model::ready);
    std::vector<TranscriptionEntry> entries;
    for (int i = 0; i < 8; ++i) entries.push_back(historyEntry("Entry number " + std::to_string(i)));
    h.manager().transcriptionHistory.set(entries);
    h.manager().transcribedText.set(
        "A long dictation that needs more lines than the short popup can show at once, so that its text "
        "scrolls inside the card. "
        "It goes on for a while, sentence after sentence, as people sometimes speak when they think aloud.");
    // 1000 pixels high at a scale factor of 2: 500 points, the item in a top panel.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect screen(available.topLeft(), QSize(std::min(available.width(), 960), 500));
    const QRect item(screen.center().x(), screen.top(), 12, 12);
    h.frame->showRelativeTo(item, screen);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(h.frame.get()));
    const QSize size = Popover::fittedSize(item, screen);
    ASSERT_LT(size.height(), Popover::contentSize.height());
    EXPECT_EQ(h.frame->size(), size);
    EXPECT_EQ(h.view->QWidget::height(), size.height());
    if (size.height() >= Popover::leastHeight) {
        EXPECT_FALSE(h.frame->geometry().intersects(item)) << "the popup covers the tray item";
    }

    const char* names[] = {"transcribe", "history", "settings"};
    for (int tab = 0; tab < 3; ++tab) {
        SCOPED_TRACE(names[tab]);
        h.view->selectTab(tab);
        h.waitForTab();
        h.screenshot(QStringLiteral("popup-short-") + QString::fromLatin1(names[tab]));
        QWidget* content = h.view->tabContent();
        const QRect placed(content->mapTo(h.frame.get(), QPoint(0, 0)), content->size());
        EXPECT_TRUE(h.frame->rect().contains(placed)) << "the tab reaches past the popup";
        for (auto* scroll : content->findChildren<QScrollArea*>()) {
            if (!scroll->isVisible())
                continue;
            const QRect area(scroll->mapTo(h.frame.get(), QPoint(0, 0)), scroll->size());
            EXPECT_TRUE(h.frame->rect().contains(area)) << scroll->objectName().toStdString();
        }
        if (tab == 0) {
            auto* record = h.find(QStringLiteral("recordButton"));
            EXPECT_TRUE(
                h.frame->rect().contains(QRect(record->mapTo(h.frame.get(), QPoint(0, 0)), record->size())));
            EXPECT_GE(h.find(QStringLiteral("transcriptionScroll"))->height(), 40);
        }
    }
}

}  // namespace
}  // namespace plumo::test
