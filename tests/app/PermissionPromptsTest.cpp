/*
 * Drives PermissionPrompts through fake microphone authorization, fake accessibility trust and a
 * virtual scheduler, while ModalAnswerer answers each modal prompt in turn. The Chain helper
 * records shown prompts, opened settings pages and the completion in one list, so each path is
 * checked by comparing event order. The cases cover every decided microphone status combined with
 * trust and each kind of user answer. They also cover an undecided microphone whose system answer
 * arrives on another thread and continues only through the scheduler, an answer after the prompts
 * are destroyed, and the layout of both prompts. The last cases check the keyboard variant of the
 * panel and the mapping from desktop name to settings command.
 */
#include "app/PermissionPrompts.h"

#include "fakes/FakeServices.h"
#include "fakes/VirtualScheduler.h"
#include "platform/wayland/WaylandAccessibilityTrust.h"
#include "platform/x11/X11AccessibilityTrust.h"
#include "support/x11/XvfbServer.h"
#include "views/Symbols.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <functional>
#include <memory>

namespace plumo {
namespace {

using Answer = test::ModalAnswerer::Answer;
using Status = MicrophoneAuthorizationStatus;

// Any page other than microphone prints as "accessibility" in the "open:" events.
std::string pageName(SystemSettingsPage page) {
    return page == SystemSettingsPage::microphone ? "microphone" : "accessibility";
}

// One run of the chain with stand-in answers from the system and the user.
struct Chain {
    // Members initialize in declaration order, so prompts, declared last, can take references to
    // the already-built fakes and scheduler.
    VirtualScheduler scheduler;
    FakeMicrophoneAuthorization microphone;
    FakeAccessibilityTrust accessibility;
    std::vector<std::string> events;  // prompts, opened pages and the completion, in order
    PermissionPrompts prompts{{microphone, accessibility, scheduler, [this](SystemSettingsPage page) {
                                   events.push_back("open:" + pageName(page));
                               }}};

    // Runs requestPermissions; returns whether the completion ran before it returned.
    bool request(test::ModalAnswerer& answerer) {
        // Each prompt appends the name the answerer last recorded for it, such as "alert" or
        // "panel", while it is on screen. This puts prompts into the same ordered list as pages
        // and the completion.
        answerer.whileShown = [this, &answerer](QWidget&) { events.push_back(answerer.shown.back()); };
        prompts.requestPermissions([this] { events.push_back("completion"); });
        // True only when the completion is the last event by the time requestPermissions returns,
        // meaning the chain ran to its end inside the call.
        return !events.empty() && events.back() == "completion";
    }
};

// One path through the chain: the microphone status, the trust flag, the scripted answers and the
// events expected from them.
struct PathCase {
    const char* name;
    Status status;
    bool trusted;
    std::vector<Answer> answers;  // the user's answer to each prompt, in order
    std::vector<std::string> expected;
};

TEST(PermissionPrompts, EachPathShowsWhatIsMissingThenCompletes) {
    test::application();
    const PathCase cases[] = {
        {"all granted", Status::authorized, true, {}, {"completion"}},
        {"unknown status counts as granted", Status::other, true, {}, {"completion"}},
        {"denied, Later", Status::denied, true, {Answer::laterButton}, {"alert", "completion"}},
        {"restricted, Open Settings",
         Status::restricted,
         true,
         {Answer::firstButton},
         {"alert", "open:microphone", "completion"}},
        {"untrusted, Later", Status::authorized, false, {Answer::laterButton}, {"panel", "completion"}},
        {"untrusted, Settings",
         Status::authorized,
         false,
         {Answer::firstButton},
         {"panel", "open:accessibility", "completion"}},
        {"untrusted, Return key",
         Status::authorized,
         false,
         {Answer::returnKey},
         {"panel", "open:accessibility", "completion"}},
        {"untrusted, close button",
         Status::authorized,
         false,
         {Answer::closeButton},
         {"panel", "completion"}},
        {"denied and untrusted",
         Status::denied,
         false,
         {Answer::laterButton, Answer::laterButton},
         {"alert", "panel", "completion"}},
    };
    // Each case builds a fresh Chain, so neither events nor fake state carry over between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain;
        chain.microphone.current = c.status;
        chain.accessibility.trusted = c.trusted;
        test::ModalAnswerer answerer(c.answers);
        // For example, "denied and untrusted" with two Later answers must give alert, then panel,
        // then completion, so the microphone alert comes first.
        const bool completedBeforeReturn = chain.request(answerer);
        EXPECT_TRUE(completedBeforeReturn);
        EXPECT_EQ(chain.events, c.expected);
        // A decided status never produces a system request.
        EXPECT_TRUE(chain.microphone.pendingRequests.empty()) << "no system request for a decided microphone";
        // No modal widget may be left open once the chain has completed.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

TEST(PermissionPrompts, UndecidedMicrophoneContinuesAfterTheSystemAnswer) {
    test::application();
    const struct {
        const char* name;
        bool granted;
        std::vector<std::string> expected;
    } cases[] = {
        {"granted", true, {"completion"}},
        {"refused", false, {"alert", "completion"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain;
        // notDetermined makes the chain wait for a system answer instead of showing anything.
        chain.microphone.current = Status::notDetermined;
        test::ModalAnswerer answerer({Answer::laterButton});
        // The call returns with nothing shown and exactly one system request pending.
        EXPECT_FALSE(chain.request(answerer));
        EXPECT_TRUE(chain.events.empty());
        ASSERT_EQ(chain.microphone.pendingRequests.size(), 1u);

        // The system answers on its own thread; the chain goes on on the main queue.
        std::thread system([&] { chain.microphone.answer(c.granted); });
        // join makes the system answer finish before the checks, so the empty list proves the
        // callback itself showed nothing.
        system.join();
        EXPECT_TRUE(chain.events.empty()) << "nothing runs in the system's callback";
        // Only now does the queued continuation run. Granted gives just the completion, while
        // refused gives the alert, answered Later, and then the completion.
        chain.scheduler.runUntilIdle();
        EXPECT_EQ(chain.events, c.expected);
    }
}

// With no system answer, the scheduler has nothing to run, so the completion never fires.
TEST(PermissionPrompts, UnansweredRequestNeverCompletes) {
    test::application();
    Chain chain;
    chain.microphone.current = Status::notDetermined;
    test::ModalAnswerer answerer({});
    chain.request(answerer);
    chain.scheduler.runUntilIdle();
    EXPECT_TRUE(chain.events.empty());
}

TEST(PermissionPrompts, AnswerAfterThePromptsAreGoneIsIgnored) {
    test::application();
    VirtualScheduler scheduler;
    FakeMicrophoneAuthorization microphone;
    FakeAccessibilityTrust accessibility;
    microphone.current = Status::notDetermined;
    bool completed = false;
    {
        // The prompts object is destroyed at the end of this block while its microphone request is
        // still pending.
        PermissionPrompts prompts({microphone, accessibility, scheduler, {}});
        prompts.requestPermissions([&] { completed = true; });
    }
    // The late answer and anything it queues must not reach the completion of the destroyed
    // prompts.
    microphone.answer(true);
    scheduler.runUntilIdle();
    EXPECT_FALSE(completed);
}

TEST(MicrophoneAlert, TextsButtonsAndIcon) {
    test::application();
    VirtualScheduler scheduler;
    FakeMicrophoneAuthorization microphone;
    FakeAccessibilityTrust accessibility;
    PermissionPrompts prompts({microphone, accessibility, scheduler, {}});
    test::ModalAnswerer answerer({Answer::laterButton});
    bool checked = false;
    // The checks run inside whileShown, while the alert is the active modal. checked proves the
    // answerer actually saw it.
    answerer.whileShown = [&](QWidget& prompt) {
        // A reference dynamic_cast throws std::bad_cast if the prompt is not a QMessageBox.
        auto& alert = dynamic_cast<QMessageBox&>(prompt);
        EXPECT_EQ(alert.text(), "Microphone Access Required");
        EXPECT_EQ(alert.informativeText(),
                  "Plumo needs microphone access to record your voice.\n\nPlease enable it in your desktop's "
                  "privacy or sound settings.");
        QStringList titles;
        for (auto* button : alert.buttons()) titles << button->text();
        EXPECT_TRUE(titles.contains("Open Settings"));
        EXPECT_TRUE(titles.contains("Later"));
        // Exactly the two buttons, with no extra standard button.
        EXPECT_EQ(titles.size(), 2);
        EXPECT_FALSE(alert.iconPixmap().isNull());
        test::saveScreenshot(alert, "prompt-microphone");
        checked = true;
    };
    prompts.showMicrophoneAccessAlert();
    EXPECT_TRUE(checked);
}

TEST(AccessibilityPanel, LayoutTextsAndDefaultButton) {
    test::application();
    std::vector<SystemSettingsPage> opened;
    AccessibilityPanel panel([&](SystemSettingsPage page) { opened.push_back(page); });
    // The panel has a fixed 340 by 280 size, has no title and is modal.
    EXPECT_EQ(panel.size(), QSize(340, 280));
    EXPECT_TRUE(panel.windowTitle().isEmpty());
    EXPECT_TRUE(panel.isModal());

    // Both buttons are 140 wide at y 230. Later ends at 164, and Settings starts 12 later at 176
    // and ends at 316, leaving 24 on each side of the 340-wide panel.
    EXPECT_EQ(panel.laterButton()->geometry(), QRect(24, 230, 140, 30));
    EXPECT_EQ(panel.systemSettingsButton()->geometry(), QRect(176, 230, 140, 30));
    // Because Settings is the default button, the Return-key path in the table opens the
    // accessibility page.
    EXPECT_TRUE(panel.systemSettingsButton()->isDefault());
    EXPECT_FALSE(panel.laterButton()->isDefault());
    EXPECT_EQ(panel.systemSettingsButton()->text(), QStringLiteral("Settings"));
    EXPECT_EQ(panel.laterButton()->text(), QStringLiteral("Later"));

    QStringList texts;
    QLabel* icon = nullptr;
    // The icon is recognised as the label that carries a pixmap. Every label's text is collected
    // for the checks that follow.
    for (auto* label : panel.findChildren<QLabel*>()) {
        if (!label->pixmap().isNull())
            icon = label;
        texts << label->text();
    }
    ASSERT_NE(icon, nullptr);
    // At x 138 and 64 wide, the icon's centre is 170, half of 340.
    EXPECT_EQ(icon->geometry(), QRect(138, 24, 64, 64));
    EXPECT_TRUE(texts.contains("Accessibility Access Required"));
    EXPECT_TRUE(texts.contains(QString::fromUtf8(accessibilityPanelText)));
    for (auto* label : panel.findChildren<QLabel*>()) {
        if (label->text() == QString::fromUtf8(accessibilityPanelText)) {
            // At x 30 and 280 wide, the body leaves 30 on each side of 340.
            EXPECT_EQ(label->width(), 280);
            EXPECT_EQ(label->x(), 30);
            EXPECT_LE(label->geometry().bottom(), 230) << "the body must not run under the buttons";
        }
    }
    panel.show();
    test::saveScreenshot(panel, "prompt-accessibility");
    // Clicking Settings must open the accessibility page once and hide the panel.
    panel.systemSettingsButton()->click();
    EXPECT_EQ(opened, std::vector<SystemSettingsPage>{SystemSettingsPage::accessibility});
    EXPECT_FALSE(panel.isVisible());
}

// Where the platform can say what is missing (Wayland's input rule, an X server
// without XTEST), the panel says it in Linux words under a keyboard, not the
// microphone's icon, and offers no button that cannot help.
TEST(AccessibilityPanel, SaysExactlyWhatIsMissingUnderAKeyboard) {
    test::application();
    // The extra arguments start the X server with XTEST turned off for the x11 case.
    test::XvfbServer withoutXTest(1280, 800, {"-extension", "XTEST"});
    ASSERT_TRUE(withoutXTest.ok());
    const struct {
        const char* name;
        std::function<std::unique_ptr<AccessibilityTrust>()> trust;
    } cases[] = {
        {"wayland-keyboard",
         [] {
             // The three Wayland cases give the two checks each combination in which at least one
             // is false.
             return std::make_unique<WaylandAccessibilityTrust>([] { return false; }, [] { return true; });
         }},
        {"wayland-typing",
         [] {
             return std::make_unique<WaylandAccessibilityTrust>([] { return true; }, [] { return false; });
         }},
        {"wayland-both",
         [] {
             return std::make_unique<WaylandAccessibilityTrust>([] { return false; }, [] { return false; });
         }},
        {"x11-without-xtest",
         [&] { return std::make_unique<X11AccessibilityTrust>(withoutXTest.display()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler scheduler;
        FakeMicrophoneAuthorization microphone;
        // The unique_ptr owns the trust for this case, and the prompts hold only a reference to
        // it.
        const std::unique_ptr<AccessibilityTrust> owned = c.trust();
        AccessibilityTrust& trust = *owned;
        // The expected body comes from the trust's own whatIsMissing, so the test does not
        // hard-code the platform wording.
        const QString expected = QString::fromStdString(trust.whatIsMissing());
        PermissionPrompts prompts({microphone, trust, scheduler, {}});
        test::ModalAnswerer answerer({Answer::laterButton});
        bool checked = false;
        answerer.whileShown = [&](QWidget& prompt) {
            auto& panel = dynamic_cast<AccessibilityPanel&>(prompt);
            QLabel* body = nullptr;
            for (auto* label : panel.findChildren<QLabel*>()) {
                // The generic accessibility body must not appear in this variant.
                EXPECT_NE(label->text(), QString::fromUtf8(accessibilityPanelText));
                if (label->text() == expected)
                    body = label;
            }
            ASSERT_NE(body, nullptr);
            // Linux words under their own heading, and only "Later": no settings page
            // grants the input rule. Drawn dark, as the popup.
            QStringList texts;
            for (auto* label : panel.findChildren<QLabel*>()) texts << label->text();
            EXPECT_TRUE(texts.contains(QStringLiteral("Keyboard Access Required")));
            EXPECT_FALSE(texts.contains(QStringLiteral("Accessibility Access Required")));
            // There is no settings button, so Later is the only push button and the default.
            EXPECT_EQ(panel.systemSettingsButton(), nullptr);
            EXPECT_EQ(panel.findChildren<QPushButton*>().size(), 1);
            EXPECT_TRUE(panel.laterButton()->isDefault());
            // Later must be centred: its middle must equal half the panel width. For example, a
            // 140-wide button on a 340-wide panel sits at x 100.
            EXPECT_EQ(panel.laterButton()->x() + panel.laterButton()->width() / 2, panel.width() / 2);
            // Window lightness below 60 on Qt's 0–255 scale means a dark panel.
            EXPECT_LT(panel.palette().color(QPalette::Window).lightness(), 60);
            EXPECT_EQ(body->width(), 280);
            EXPECT_LT(body->geometry().bottom(), panel.laterButton()->y())
                << "the text runs under the buttons";
            // geometry().bottom() is y + height − 1, so adding 1 gives the button's lower edge,
            // and a 20 margin below it must reach the panel's height.
            EXPECT_EQ(panel.laterButton()->geometry().bottom() + 1 + 20, panel.height());
            EXPECT_EQ(panel.width(), 340);
            auto* icon = panel.findChild<QLabel*>(QStringLiteral("panelIcon"));
            ASSERT_NE(icon, nullptr);
            // The expected pixmap is drawn with the panel's text colour, the same size and the
            // same device pixel ratio, so the two images compare pixel for pixel.
            const QPixmap keyboard =
                symbolPixmap(QStringLiteral("keyboard"), 64, panel.palette().color(QPalette::WindowText),
                             panel.devicePixelRatioF());
            EXPECT_EQ(icon->pixmap().toImage(), keyboard.toImage()) << "a keyboard request shows a keyboard";
            test::saveScreenshot(panel, std::string("prompt-accessibility-") + c.name);
            checked = true;
        };
        bool completed = false;
        prompts.requestPermissions([&] { completed = true; });
        EXPECT_TRUE(checked);
        EXPECT_TRUE(completed);
        // Exactly one prompt, the panel, is shown before the completion runs.
        EXPECT_EQ(answerer.shown, std::vector<std::string>{"panel"});
    }
}

TEST(SystemSettingsCommand, KnownDesktopsOnly) {
    using Page = SystemSettingsPage;
    const struct {
        const char* desktop;
        Page page;
        std::optional<SettingsCommand> expected;
    } cases[] = {
        {"GNOME", Page::microphone, SettingsCommand{"gnome-control-center", {"sound"}}},
        {"ubuntu:GNOME", Page::accessibility, SettingsCommand{"gnome-control-center", {"privacy"}}},
        {"KDE", Page::microphone, SettingsCommand{"systemsettings", {"kcm_pulseaudio"}}},
        {"KDE", Page::accessibility, SettingsCommand{"systemsettings", {"kcm_access"}}},
        {"XFCE", Page::microphone, std::nullopt},
        {"", Page::accessibility, std::nullopt},
        // Outside text never becomes part of the command.
        {"GNOME; rm -rf ~", Page::microphone, std::nullopt},
    };
    for (const auto& c : cases) {
        // "ubuntu:GNOME" is recognised, while "GNOME; rm -rf ~" gives no command, so the name is
        // not matched by substring. Unknown or empty desktops give nullopt rather than a guessed
        // command.
        EXPECT_EQ(systemSettingsCommand(c.page, QString::fromUtf8(c.desktop)), c.expected) << c.desktop;
    }
}

}  // namespace
}  // namespace plumo
