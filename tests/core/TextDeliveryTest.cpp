/*
 * Tests TranscriptionManager's text delivery with ManagerHarness fakes and a manually advanced
 * scheduler. copyToClipboardAndPaste clears and then sets the clipboard at once, and the paste
 * keystroke follows 50 ms later as a scheduled task. With autoCopyToClipboard off, neither
 * happens. The scheduled paste still runs after the manager is destroyed, and
 * handleTranscriptionResult puts the text on the clipboard before the history changes and before
 * the settings are written.
 */
#include "ManagerHarness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;

TEST(TextDelivery, AutoPasteOffLeavesClipboardAndKeyboardAlone) {
    ManagerHarness h;
    auto& manager = h.start();
    h.settings->autoCopyToClipboard.set(false);

    manager.copyToClipboardAndPaste("hello");
    // Far past the 50 ms delay, so a paste that had been scheduled would have run.
    h.scheduler.advance(milliseconds(1000));

    EXPECT_TRUE(h.clipboard.log.empty());
    EXPECT_EQ(h.pasteKeystroke.count, 0);
}

TEST(TextDelivery, WritesClipboardThenPastesFiftyMillisecondsLater) {
    ManagerHarness h;
    auto& manager = h.start();
    std::vector<std::string> pastedWhileClipboardHeld;
    // Records the clipboard contents at each paste, showing what the shortcut pastes.
    h.pasteKeystroke.onPost = [&] {
        pastedWhileClipboardHeld.push_back(h.clipboard.contents.value_or("<none>"));
    };

    manager.copyToClipboardAndPaste("Hello, world.");
    EXPECT_EQ(h.clipboard.log, (std::vector<std::string>{"clear", "set:Hello, world."}));
    // At 49 ms the paste has not run; the next millisecond brings it to exactly 50 ms.
    h.scheduler.advance(milliseconds(49));
    EXPECT_EQ(h.pasteKeystroke.count, 0);
    h.scheduler.advance(milliseconds(1));
    EXPECT_EQ(pastedWhileClipboardHeld, std::vector<std::string>{"Hello, world."});
}

TEST(TextDelivery, QuickSuccessionPastesTheSecondTextTwice) {
    ManagerHarness h;
    auto& manager = h.start();
    std::vector<std::string> pasted;
    h.pasteKeystroke.onPost = [&] { pasted.push_back(h.clipboard.contents.value_or("<none>")); };

    manager.copyToClipboardAndPaste("first");
    h.scheduler.advance(milliseconds(10));
    // The first paste is due at 50 ms and the second at 60 ms, both after this write, so both
    // paste "second".
    manager.copyToClipboardAndPaste("second");
    h.scheduler.advance(milliseconds(100));

    // Each delivery types its own shortcut; both come after the second write.
    EXPECT_EQ(pasted, (std::vector<std::string>{"second", "second"}));
    EXPECT_EQ(h.clipboard.log, (std::vector<std::string>{"clear", "set:first", "clear", "set:second"}));
}

TEST(TextDelivery, PasteHappensEvenWhenTheManagerIsGone) {
    ManagerHarness h;
    h.start();
    // Runs the start-up task to completion, since it holds a reference to the manager that would
    // keep it alive.
    h.scheduler.runUntilIdle();  // let the start-up task finish and release the manager
    ASSERT_TRUE(h.manager->startupTask().done());

    h.manager->copyToClipboardAndPaste("kept");
    std::weak_ptr<TranscriptionManager> weak = h.manager;
    // Dropping the last owner must destroy the manager, as the expired weak_ptr confirms, before
    // the paste delay passes.
    h.manager.reset();
    ASSERT_TRUE(weak.expired());
    h.scheduler.advance(milliseconds(50));
    EXPECT_EQ(h.pasteKeystroke.count, 1);
}

// The text is on the clipboard and its paste scheduled before the history grows
// and is stored: the user never waits for the settings file.
TEST(TextDelivery, TheClipboardComesBeforeTheHistory) {
    ManagerHarness h;
    auto& manager = h.start();
    std::optional<std::string> clipboardWhenStored;
    std::size_t writesBefore = 0;
    // Captures the clipboard and the defaults write count at the moment the history changes.
    auto watch = manager.transcriptionHistory.subscribeToChanges([&](const auto&) {
        clipboardWhenStored = h.clipboard.contents;
        writesBefore = static_cast<std::size_t>(h.defaults.writeCount());
    });

    manager.handleTranscriptionResult("Hello there.", "en");

    EXPECT_EQ(clipboardWhenStored, "Hello there.");
    // More writes after the history change than before it shows that storing follows the history
    // update.
    EXPECT_GT(h.defaults.writeCount(), static_cast<int>(writesBefore)) << "then stored";
    h.scheduler.advance(milliseconds(50));
    EXPECT_EQ(h.pasteKeystroke.count, 1);
}

}  // namespace
}  // namespace plumo::test
