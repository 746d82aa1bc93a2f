// Text delivery into a real Qt text field on a private X display: the clipboard
// is the X CLIPBOARD selection and the paste is typed through XTest.

#include "ManagerHarness.h"
#include "platform/QtClipboard.h"
#include "platform/XTestPasteKeystroke.h"
#include "support/QtApplication.h"
#include "support/X11Clipboard.h"
#include "support/XcbQtSuite.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;

class CountingPasteKeystroke final : public PasteKeystroke {
  public:
    int count = 0;
    void postPasteKeystrokes() override {
        ++count;
        real_.postPasteKeystrokes();
    }

  private:
    XTestPasteKeystroke real_;
};

class TextDeliveryX11 : public XcbQtSuite {
  protected:
    void SetUp() override {
        XcbQtSuite::SetUp();
        if (setUpFailedOrSkipped())
            return;

        // The application that should receive the text.
        ASSERT_TRUE(field_.show()) << "the field did not get the keyboard focus";

        harness_.settings =
            std::make_unique<SettingsManager>(harness_.defaults, harness_.audioHardware, harness_.loginItem);
        auto d = harness_.dependencies();
        harness_.manager = TranscriptionManager::create(
            *harness_.settings,
            {d.scheduler, d.defaults, d.audioHardware, d.microphone, d.audioEngines, d.audioConverters,
             d.speechEngines, clipboard_, keystroke_, d.overlay, d.documentsFolder, d.resourceURL});
    }

    void TearDown() override {
        field_.close();
        processEventsFor(milliseconds(10));
    }

    // Lets the paste delay pass, then waits until the field shows `expected`.
    bool pasteArrives(const QString& expected, milliseconds delay = milliseconds(50)) {
        harness_.scheduler.advance(delay);
        return processEventsUntil([&] { return field_.text() == expected; });
    }

    ManagerHarness harness_;
    QtClipboard clipboard_;
    CountingPasteKeystroke keystroke_;
    FocusedField field_;
};

TEST_F(TextDeliveryX11, FocusedFieldReceivesTheTextExactlyOnce) {
    const std::string text = "Grüße aus Plumo, 42 – done.";
    harness_.manager->copyToClipboardAndPaste(text);

    EXPECT_TRUE(pasteArrives(QString::fromStdString(text))) << "field shows: " << field_.text().toStdString();
    // Give a stray second paste the chance to arrive before judging.
    processEventsFor(milliseconds(150));
    EXPECT_EQ(field_.text().toStdString(), text);
    EXPECT_EQ(keystroke_.count, 1);
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), text);
}

TEST_F(TextDeliveryX11, AutoPasteOffChangesNeitherClipboardNorField) {
    clipboard_.setString("what the user copied");
    harness_.settings->autoCopyToClipboard.set(false);

    harness_.manager->copyToClipboardAndPaste("dictated");
    harness_.scheduler.advance(milliseconds(500));
    processEventsFor(milliseconds(150));

    EXPECT_EQ(field_.text(), QString());
    EXPECT_EQ(keystroke_.count, 0);
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), "what the user copied");
}

TEST_F(TextDeliveryX11, QuickSuccessionPastesTheSecondTextLast) {
    harness_.manager->copyToClipboardAndPaste("first");
    harness_.scheduler.advance(milliseconds(10));
    harness_.manager->copyToClipboardAndPaste("second");

    // Both shortcuts are typed after the second write, so both paste it.
    EXPECT_TRUE(pasteArrives("second", milliseconds(40))) << field_.text().toStdString();
    EXPECT_TRUE(pasteArrives("secondsecond", milliseconds(10))) << field_.text().toStdString();
    EXPECT_EQ(keystroke_.count, 2);
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), "second");
}

}  // namespace
}  // namespace plumo::test
