/*
 * Tests the popup's root view: its three tab buttons, the selected tab kept in the view state, the
 * pages built from a TabFactory, and the look of each real tab. CountingTabs swaps the real pages
 * for labels named after their tab. pageName can then tell which page is on screen, and built
 * counts how often each page is made. ViewHarness launches the delegate with those tabs in place
 * of the shell's own launch. settle waits for the tab switch's selection and fade animations
 * before anything on screen is judged.
 */
#include "ShellHarness.h"

#include "app/Popover.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <map>

namespace plumo {
namespace {

using Answer = test::ModalAnswerer::Answer;

// Tabs that say which tab they are and count how often each was built.
struct CountingTabs {
    // How many pages of each tab have been built, keyed by tab name.
    std::map<std::string, int> built;

    TabFactory factory() {
        // Returns one builder per tab. The name is captured by value because the builder is called
        // long after make returns.
        auto make = [this](std::string name) {
            return [this, name](ViewContext&) -> QWidget* {
                ++built[name];
                auto* page = new QLabel(QString::fromStdString(name));
                page->setObjectName(QString::fromStdString(name));
                return page;
            };
        };
        // The order sets the indices: 0 transcribe, 1 history, 2 settings.
        return TabFactory{make("transcribe"), make("history"), make("settings")};
    }
};

struct ViewHarness : test::ShellHarness {
    CountingTabs tabs;
    AppDelegate& launchWithCountingTabs() {
        // Set on the harness's delegate, which keeps the AppDelegate alive for the whole test.
        delegate = std::make_unique<AppDelegate>(dependencies(tabs.factory()));
        delegate->applicationDidFinishLaunching();
        return *delegate;
    }
};

std::string pageName(MenuBarView& view) {
    return view.tabPage()->objectName().toStdString();
}

// Lets the selection and fade animations run to their end.
void settle() {
    // The condition turns true only as time passes: events are processed for about 400 ms, with
    // 1000 ms as the outer bound.
    QElapsedTimer clock;
    clock.start();
    test::processEventsUntil([&] { return clock.elapsed() > 400; }, 1000);
}

TEST(MenuBarView, OpensOnTranscribeWithItsButtonHighlighted) {
    ViewHarness shell;
    MenuBarView& view = *shell.launchWithCountingTabs().menuBarView();
    // The popup's fixed size, which the screenshot test checks again against the grabbed image.
    EXPECT_EQ(view.size(), QSize(340, 520));
    EXPECT_EQ(view.state().selectedTab(), 0);
    EXPECT_EQ(pageName(view), "transcribe");
    EXPECT_TRUE(view.tabButton(0)->isSelected());
    EXPECT_FALSE(view.tabButton(1)->isSelected());
    EXPECT_FALSE(view.tabButton(2)->isSelected());
    EXPECT_EQ(view.tabButton(0)->text(), "Transcribe");
    EXPECT_EQ(view.tabButton(1)->text(), "History");
    EXPECT_EQ(view.tabButton(2)->text(), "Settings");
}

TEST(MenuBarView, ClickingATabReplacesTheContentAndMovesTheHighlight) {
    ViewHarness shell;
    MenuBarView& view = *shell.launchWithCountingTabs().menuBarView();

    view.tabButton(1)->click();
    EXPECT_EQ(view.state().selectedTab(), 1);
    EXPECT_EQ(pageName(view), "history");
    EXPECT_TRUE(view.tabButton(1)->isSelected());
    EXPECT_FALSE(view.tabButton(0)->isSelected());

    // Selecting the selected tab writes the value again but keeps the content.
    int writes = 0;
    // Counts every write to the selected tab, even a write of the same value.
    auto counter = view.state().selectedTab.subscribeToChanges([&](const int&) { ++writes; });
    view.tabButton(1)->click();
    EXPECT_EQ(writes, 1);
    // Still 1: the second click on History wrote the value but built no new page.
    EXPECT_EQ(shell.tabs.built["history"], 1);

    // Coming back builds a new page rather than reusing the old one.
    view.selectTab(0);
    view.selectTab(1);
    // Going to Transcribe and back built a second History page.
    EXPECT_EQ(shell.tabs.built["history"], 2);
    settle();
    // Only the page on screen remains once the fade is over.
    EXPECT_EQ(view.findChildren<QLabel*>(QStringLiteral("transcribe")).size(), 0);
}

TEST(MenuBarView, AnyOtherValueIsTheScrollingSettingsPage) {
    ViewHarness shell;
    MenuBarView& view = *shell.launchWithCountingTabs().menuBarView();
    // 7 matches no tab, so the view falls back to the settings page and highlights its button.
    // That page sits in a scroll area.
    view.state().selectedTab.set(7);
    EXPECT_EQ(pageName(view), "settings");
    EXPECT_TRUE(view.tabButton(2)->isSelected());
    auto* scroll = qobject_cast<QScrollArea*>(view.tabContent());
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST(MenuBarView, ViewStateSurvivesClosingAndReopeningThePopup) {
    ViewHarness shell;
    AppDelegate& delegate = shell.launchWithCountingTabs();
    MenuBarView& view = *delegate.menuBarView();

    // Each left click on the tray icon toggles the popup: this opens it, the second click closes
    // it, the third reopens it.
    shell.statusItem->click(StatusItem::Click::left);
    view.selectTab(1);
    view.state().showClearHistoryConfirmation.set(true);
    view.state().modelPendingDeletion.set(
        TranscriptionManager::DownloadedModel{"openai_whisper-base", 1000, false});
    shell.statusItem->click(StatusItem::Click::left);
    ASSERT_FALSE(delegate.popover()->isShown());

    shell.statusItem->click(StatusItem::Click::left);
    ASSERT_TRUE(delegate.popover()->isShown());
    // The root view is the same object after reopening, so its state and the page on screen
    // carried over.
    EXPECT_EQ(delegate.menuBarView(), &view) << "the root view is built once";
    EXPECT_EQ(view.state().selectedTab(), 1);
    EXPECT_EQ(pageName(view), "history");
    EXPECT_TRUE(view.state().showClearHistoryConfirmation());
    ASSERT_TRUE(view.state().modelPendingDeletion().has_value());
    EXPECT_EQ(view.state().modelPendingDeletion()->name, "openai_whisper-base");
    delegate.popover()->performClose();
}

TEST(MenuBarView, AccessibilityIsReadAtConstructionAndAtEachShowingOnly) {
    ViewHarness shell;
    shell.accessibility.trusted = false;
    // One prompt is expected at launch while access is missing, and it is put off.
    test::ModalAnswerer answerer({Answer::laterButton});
    AppDelegate& delegate = shell.launchWithCountingTabs();
    MenuBarView& view = *delegate.menuBarView();
    EXPECT_FALSE(view.state().accessibilityGranted());

    shell.accessibility.trusted = true;
    // Access is read only when the view is built and each time the popup is shown.
    EXPECT_FALSE(view.state().accessibilityGranted()) << "not re-read while nobody looks";
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_TRUE(view.state().accessibilityGranted());

    shell.accessibility.trusted = false;
    EXPECT_TRUE(view.state().accessibilityGranted()) << "not re-read while the popup stays open";
    shell.statusItem->click(StatusItem::Click::left);
    // Closing and reopening the popup is a new showing, so the changed value is read here.
    shell.statusItem->click(StatusItem::Click::left);
    EXPECT_FALSE(view.state().accessibilityGranted());
    delegate.popover()->performClose();
}

TEST(MenuBarView, ScreenshotOfEachTab) {
    // Uses the real tabs, whose pages are named after their classes.
    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    MenuBarView& view = *delegate.menuBarView();
    shell.statusItem->click(StatusItem::Click::left);
    ASSERT_TRUE(delegate.popover()->isShown());
    const struct {
        const char* screenshot;
        const char* page;
    } tabs[] = {{"popup-transcribe", "TranscribeTab"},
                {"popup-history", "HistoryTab"},
                {"popup-settings", "SettingsTab"}};
    // Starts as a null image, so the first tab always differs from it.
    QImage previous;
    for (int tab = 0; tab < 3; ++tab) {
        SCOPED_TRACE(tabs[tab].page);
        view.selectTab(tab);
        settle();
        test::saveScreenshot(*delegate.popover(), tabs[tab].screenshot);
        EXPECT_EQ(view.tabPage()->objectName().toStdString(), tabs[tab].page);
        EXPECT_TRUE(view.tabPage()->isVisible());
        EXPECT_EQ(view.tabContent()->graphicsEffect(), nullptr) << "the fade is over";
        const QImage image = delegate.popover()->grab().toImage();
        // The grab is in device pixels, so the expected 340 by 520 is scaled by the ratio.
        EXPECT_EQ(image.size(), QSize(340, 520) * image.devicePixelRatio());
        EXPECT_NE(image, previous) << "each tab looks different";
        previous = image;
    }
    // The settings page scrolls with the popup's slim scroll bar.
    auto* scroll = qobject_cast<QScrollArea*>(view.tabContent());
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(scroll->verticalScrollBar()->width(), 8);
    // Returns to the first tab before closing, so the next showing opens on Transcribe.
    view.selectTab(0);
    delegate.popover()->performClose();
}

}  // namespace
}  // namespace plumo
