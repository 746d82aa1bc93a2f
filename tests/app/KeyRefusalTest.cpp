// Every refusal of the push-to-talk key is seen without opening the popup: the
// overlay says why in a few words, and the tray icon looks and reads "not ready".

#include "ShellHarness.h"

#include "app/StatusIcon.h"
#include "core/HotkeyManager.h"
#include "core/TranscriptionManager.h"
#include "platform/ModifierFlags.h"

#include <gtest/gtest.h>

#include <QImage>

namespace plumo {
namespace {

using Answer = test::ModalAnswerer::Answer;

// The flags a global key event carries while the default push-to-talk key is held: the generic
// control bit together with the right-side one. Sending 0 afterwards stands for the key going up.
constexpr std::uint64_t defaultKeyDown = modifier_flags::control | modifier_flags::rightControl;

// Counts the pixels of the icon, drawn at 48 by 48, that match the colour exactly. The image is
// converted to ARGB32 first so that pixel() returns values comparable with rgba(). Blended edge
// pixels that only come close to the colour are not counted.
int pixelsOf(const QIcon& icon, const QColor& colour) {
    const QImage image = icon.pixmap(QSize(48, 48)).toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == colour.rgba())
                ++count;
        }
    }
    return count;
}

// One refusal: how to bring the program into that state, and what the overlay and the tray must
// then show.
struct RefusalCase {
    const char* name;
    // Runs on the harness before the delegate exists, so the launch already sees that microphone
    // or keyboard state.
    std::function<void(test::ShellHarness&)> arrange;  // before the launch
    // Forces a model state on the live manager once the launch has finished.
    std::function<void(TranscriptionManager&)> then;   // after it
    // The overlay's words for the key; none where the key never reaches Plumo.
    std::optional<std::string> notice;
    std::string toolTip;
};

TEST(KeyRefusals, EachStateIsSeenOnTheOverlayAndTheTray) {
    const std::vector<RefusalCase> cases = {
        {"downloading",
         {},
         [](TranscriptionManager& m) {
             // 45'200'000 of 151'000'000 is expected to read "45 of 151 MB" below, so the text
             // shows whole megabytes.
             m.modelState.set(ModelState::downloading());
             m.modelDownloadAmount.set({45'200'000, 151'000'000});
         },
         "Speech model downloading \u2014 45 of 151 MB",
         "Plumo \u2014 Speech model downloading \u2014 45 of 151 MB"},
        {"loading",
         {},
         [](TranscriptionManager& m) { m.modelState.set(ModelState::loading()); },
         "Speech model loading",
         "Plumo \u2014 Speech model loading"},
        {"failed",
         {},
         [](TranscriptionManager& m) {
             m.modelState.set(ModelState::failed("The connection broke.", DownloadFailure::connection));
         },
         "Speech model failed to load",
         "Plumo \u2014 Speech model failed to load"},
        {"no microphone",
         [](test::ShellHarness& s) {
             // An authorization status of other, with a reason, is the case expected to read "No
             // microphone found".
             s.microphone.current = MicrophoneAuthorizationStatus::other;
             s.microphone.reason = "No sound server is running.";
         },
         {},
         "No microphone found",
         "Plumo \u2014 No microphone found"},
        {"no permission",
         [](test::ShellHarness& s) { s.microphone.current = MicrophoneAuthorizationStatus::denied; },
         {},
         "No microphone access",
         "Plumo \u2014 No microphone access"},
        {"no input access",
         [](test::ShellHarness& s) {
             // Here the key press never reaches Plumo, so this case has no notice and sends no
             // key. Only the tooltip tells the user.
             s.accessibility.trusted = false;
             s.accessibility.keysHeard = false;
             s.accessibility.missing = "Plumo cannot read the keyboard.";
         },
         {},
         std::nullopt,
         "Plumo \u2014 Push to talk is off until the input rule is in place"},
    };
    // Each case gets a fresh harness and launch, so no state carries over from one case to the
    // next.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ShellHarness shell;
        shell.makeShippedModel();
        if (c.arrange)
            c.arrange(shell);
        // Whatever prompt comes up is put off.
        test::ModalAnswerer answerer({Answer::laterButton, Answer::laterButton, Answer::laterButton});
        AppDelegate& delegate = shell.launch();
        // Lets the launch's queued work finish before the case forces its state, so that work
        // cannot overwrite it.
        shell.scheduler.runUntilIdle();
        TranscriptionManager& manager = *delegate.transcriptionManager();
        if (c.then)
            c.then(manager);
        // Lets the forced state reach the overlay and the tray. Clearing the overlay's calls
        // afterwards leaves only what the key press causes.
        shell.scheduler.runUntilIdle();
        shell.overlay.calls.clear();

        // The key is held: nothing records, and the overlay says why (where the key is heard).
        if (c.notice)
            shell.keyMonitors.sendGlobal(defaultKeyDown);
        EXPECT_FALSE(manager.isRecording());
        // The release is sent in every case, even when no press went out.
        shell.keyMonitors.sendGlobal(0);
        const std::vector<std::string> expected =
            c.notice ? std::vector<std::string>{"notice: " + *c.notice} : std::vector<std::string>{};
        EXPECT_EQ(shell.overlay.calls, expected);

        ASSERT_FALSE(shell.statusItem->images.empty());
        // The last image set is the icon on screen now.
        const QIcon& icon = shell.statusItem->images.back();
        // The not-ready icon must have grey in it and none of the light ready colour. The ready
        // test below checks the reverse.
        EXPECT_GT(pixelsOf(icon, statusIconGrey), 10) << "the not-ready look";
        EXPECT_EQ(pixelsOf(icon, statusIconLight), 0);
        EXPECT_EQ(shell.statusItem->toolTip.toStdString(), c.toolTip);
    }
}

// The counterpart: with the shipped model loaded, the icon is light and the tooltip is only
// "Plumo".
TEST(KeyRefusals, AReadyProgramLooksReadyAndTheOverlayRecords) {
    test::ShellHarness shell;
    shell.makeShippedModel();
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    ASSERT_EQ(delegate.transcriptionManager()->modelState(), ModelState::ready());
    EXPECT_GT(pixelsOf(shell.statusItem->images.back(), statusIconLight), 10);
    EXPECT_EQ(pixelsOf(shell.statusItem->images.back(), statusIconGrey), 0);
    EXPECT_EQ(shell.statusItem->toolTip, QStringLiteral("Plumo"));

    shell.overlay.calls.clear();
    shell.keyMonitors.sendGlobal(defaultKeyDown);
    // A press of the ready key shows the recording overlay and no notice.
    EXPECT_EQ(shell.overlay.calls, std::vector<std::string>{"recording"});
    shell.keyMonitors.sendGlobal(0);
}

}  // namespace
}  // namespace plumo
